/*
 * Turns the yes-or-no answer of the shared id check into the result that save code passes on,
 * naming the caller's field in the error's issue path.
 */
#include "saves/file_name_rule.h"

#include <string>

#include "paths/units.h"

namespace storloom::saves {

std::expected<void, CommandError> check_project_file_name(std::string_view field,
                                                          std::string_view value) {
  if (paths::is_valid_id(value)) return {};
  return std::unexpected(
      CommandError::invalid_field("That name has characters StorLoom cannot use in a file name.",
                                  {std::string(field)}, "not a name a project file may have"));
}

}  // namespace storloom::saves
