// Unicode white space in texts people type: names, titles, addresses, search words. White space
// is the Unicode White_Space property (no-break and ideographic spaces and U+0085 included; the
// zero-width space and U+FEFF not). Bytes that are not UTF-8 are never white space and are kept
// as they are.
//
// Plain functions without state; any thread.
#pragma once

#include <string_view>

namespace storloom::text {

// Whether a code point has the White_Space property; false for values that are no code point.
bool is_white_space(char32_t c);
// The text without white space at either end.
std::string_view trim_white_space(std::string_view text);
// True when the text is empty or white space alone.
bool is_blank(std::string_view text);

}  // namespace storloom::text
