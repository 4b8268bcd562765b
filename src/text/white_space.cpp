#include "text/white_space.h"

#include <unicode/uchar.h>

#include <cstddef>

#include "text/utf8.h"

namespace storloom::text {
namespace {

// Whether the character at `at` is white space, moving `at` past it. Printable ASCII other than
// the space never is, and is by far the most common: it is answered without a table lookup.
bool white_at(std::string_view text, std::size_t& at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte > 0x20 && byte < 0x7F) {
    ++at;
    return false;
  }
  const Utf8Step step = utf8_step(text, at);
  const char32_t code = step.valid ? decode_utf8(text.substr(at, step.length)) : kNoCodePoint;
  at += step.length;
  return is_white_space(code);
}

}  // namespace

bool is_white_space(char32_t c) {
  return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    if (white_at(text, at)) continue;
    if (begin == text.size()) begin = start;
    end = at;
  }
  if (begin == text.size()) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (!white_at(text, at)) return false;
  }
  return true;
}

}  // namespace storloom::text
