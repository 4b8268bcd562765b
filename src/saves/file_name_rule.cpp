#include "saves/file_name_rule.h"

#include <string>

#include "paths/units.h"

namespace storloom::saves {

std::expected<void, CommandError> check_project_file_name(std::string_view field,
                                                          std::string_view value) {
  if (paths::is_valid_id(value)) return {};
  json::Value issue{{"code", "invalid"},
                    {"message", "not a name a project file may have"},
                    {"path", json::Value::array({std::string(field)})}};
  return std::unexpected(
      CommandError(ErrorKind::kInvalid,
                   "That name has characters StorLoom cannot use in a file name.")
          .with_detail("issues", json::Value::array({std::move(issue)})));
}

}  // namespace storloom::saves
