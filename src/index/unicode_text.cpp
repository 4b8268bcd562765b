#include "index/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "text/white_space.h"

namespace storloom::index {
namespace {

// The code point starting at `at`, or a negative value for an invalid sequence; `at` moves past
// what was read.
UChar32 next_code_point(std::string_view text, std::size_t& at) {
  UChar32 c = 0;
  int32_t i = static_cast<int32_t>(at);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  at = static_cast<std::size_t>(i);
  return c;
}

bool white(UChar32 c) { return c >= 0 && text::is_white_space(static_cast<char32_t>(c)); }

}  // namespace

std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  bool in_piece = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t here = at;
    if (white(next_code_point(text, at))) {
      if (in_piece) pieces.push_back(text.substr(start, here - start));
      in_piece = false;
    } else if (!in_piece) {
      start = here;
      in_piece = true;
    }
  }
  if (in_piece) pieces.push_back(text.substr(start));
  return pieces;
}

std::string cue_name(std::string_view cue) {
  // Drop the carets and the parenthesised extensions, e.g. "(V.O.)" or "(CONT'D)".
  std::string kept;
  int depth = 0;
  for (char c : cue) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (depth == 0 && c != '^') {
      kept += c;
    }
  }
  std::string joined;
  for (std::string_view piece : split_white(kept)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  if (joined.empty()) return joined;

  // The whole text lowercased at once, so that a final sigma is written as one.
  icu::UnicodeString lower = icu::UnicodeString::fromUTF8(joined);
  lower.toLower(icu::Locale::getRoot());

  icu::UnicodeString out;
  bool capital_due = true;
  for (int32_t i = 0; i < lower.length();) {
    const UChar32 c = lower.char32At(i);
    i += U16_LENGTH(c);
    if (capital_due && u_isUAlphabetic(c)) {
      // The full mapping: a character may become several ("ß" becomes "SS").
      icu::UnicodeString one(c);
      one.toUpper(icu::Locale::getRoot());
      out += one;
      capital_due = false;
    } else {
      out += c;
    }
    if (c == ' ' || c == '\'' || c == '-' || c == '.' || c == 0x2019) capital_due = true;
  }
  std::string result;
  out.toUTF8String(result);
  return result;
}

}  // namespace storloom::index
