// The rule for values that become file or folder names (document, entity, template and locale
// ids): 1 to 128 bytes, each an ASCII letter, a digit, "-", "." or "_", the first not ".". Such a
// name can hold no separator and no "..", so a path built from it stays where it is put.
#pragma once

#include <expected>
#include <string_view>

#include "error/command_error.h"

namespace storloom::saves {

// Nothing when `value` may be a file name; else "invalid", "That name has characters StorLoom
// cannot use in a file name." with one issue whose path is [field].
std::expected<void, CommandError> check_project_file_name(std::string_view field,
                                                          std::string_view value);

}  // namespace storloom::saves
