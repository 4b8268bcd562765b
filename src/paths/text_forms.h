// Small UTF-8 text helpers for names shown to the user.
#pragma once

#include <string>
#include <string_view>

namespace storloom::paths {

// The bytes as UTF-8, each maximal ill-formed subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The UTF-8 text without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace storloom::paths
