// Small UTF-8 text helpers for names shown to the user.
#pragma once

#include <string>
#include <string_view>

namespace storloom::paths {

// The bytes as UTF-8, each maximal ill-formed subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The UTF-8 text without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view text);
// Whether a code point has the Unicode White_Space property.
bool is_white_space(char32_t c);
// The code points of well-formed UTF-8 text (a lead byte without its full sequence reads as
// itself).
std::u32string code_points(std::string_view text);

}  // namespace storloom::paths
