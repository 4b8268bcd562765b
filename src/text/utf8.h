// UTF-8 in bytes that may be anything: well-formed UTF-8 has no overlong forms, no surrogates,
// nothing past U+10FFFF and no cut sequences. A maximal ill-formed subpart (the longest start of
// a sequence that could still have been well-formed, or else one byte) stands for one U+FFFD
// wherever bytes are read leniently.
//
// Plain functions without state; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace storloom::text {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
// What a lenient reader answers for bytes that are no character.
inline constexpr char32_t kNoCodePoint = 0xFFFFFFFF;

// One character of text read from `at` (before its end): a well-formed sequence, or the maximal
// ill-formed subpart that a lenient reader replaces by one U+FFFD. Never 0 bytes long.
struct Utf8Step {
  std::size_t length;
  bool valid;
};
Utf8Step utf8_step(std::string_view text, std::size_t at);

// The length of the well-formed multi-byte UTF-8 sequence starting at `at` (2 to 4), or 0 (for
// ASCII too).
std::size_t utf8_sequence(std::string_view text, std::size_t at);

// The code point of one well-formed sequence (a whole utf8_step of valid text).
char32_t decode_utf8(std::string_view sequence);

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal ill-formed subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The code points of the bytes, each maximal ill-formed subpart read as U+FFFD.
std::u32string code_points(std::string_view bytes);

}  // namespace storloom::text
