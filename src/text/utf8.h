// Checks that bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing past
// U+10FFFF, no cut sequences.
#pragma once

#include <string_view>

namespace storloom::text {

bool is_valid_utf8(std::string_view bytes);

}  // namespace storloom::text
