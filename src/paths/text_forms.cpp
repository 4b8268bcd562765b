/*
 * Turns raw bytes into well-formed UTF-8, splits text into code points and trims white space from
 * both ends. One table of lead bytes drives all of it: utf8_lossy tests whole sequences against
 * it, while decode takes only the length from it and does not check the continuation bytes.
 * code_points and trim_unicode_space step through the text with decode, so they count on
 * well-formed input.
 */
#include "paths/text_forms.h"

#include <cstddef>
#include <cstdint>

namespace storloom::paths {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The range the second byte must fall in after a lead byte; the later bytes are 80..BF.
struct LeadRule {
  std::size_t length;
  unsigned char second_low;
  unsigned char second_high;
};

// Length 0 marks a byte that cannot begin a character.
LeadRule lead_rule(unsigned char lead) {
  // The bounds shut out overlong forms, surrogates and values above 10FFFF: C0, C1 and F5 upwards
  // are no leads, and ED stops at 9F because ED A0 would begin D800. ED must be tested before the
  // wider E1..EF line, which would accept it too.
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// The code point at the start of valid UTF-8 text and its size in bytes.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead_rule(lead).length;
  // ASCII, a stray byte and a sequence cut short by the end give the byte itself with size 1, so a
  // caller's loop moves on every time.
  if (length <= 1 || at + length > text.size()) return {lead, 1};
  // The shift leaves the lead's payload bits. E2 82 AC has length 3, so the mask is 0F: 2, then
  // 82, then 20AC.
  char32_t code = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return {code, length};
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::u32string code_points(std::string_view text) {
  std::u32string codes;
  codes.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    auto [code, size] = decode(text, at);
    codes.push_back(code);
    at += size;
  }
  return codes;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const LeadRule rule = lead_rule(static_cast<unsigned char>(bytes[at]));
    if (rule.length == 0) {
      text += kReplacement;
      ++at;
      continue;
    }
    std::size_t good = 1;
    // Stops at the first byte that does not fit, without consuming it. F0 9F 41 ends with good at
    // 2: one replacement stands for F0 9F, and 41 is read afresh as "A".
    while (good < rule.length && at + good < bytes.size()) {
      const auto byte = static_cast<unsigned char>(bytes[at + good]);
      const unsigned char low = good == 1 ? rule.second_low : 0x80;
      const unsigned char high = good == 1 ? rule.second_high : 0xBF;
      if (byte < low || byte > high) break;
      ++good;
    }
    if (good == rule.length) {
      text.append(bytes.substr(at, good));
    } else {
      text += kReplacement;
    }
    at += good;
  }
  return text;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto [code, size] = decode(text, start);
    if (!is_white_space(code)) break;
    start += size;
  }
  // end moves only past characters that are not white space, so inner spaces stay and trailing
  // ones fall off. Text of white space alone gives an empty view.
  std::size_t end = start;
  std::size_t at = start;
  while (at < text.size()) {
    auto [code, size] = decode(text, at);
    at += size;
    if (!is_white_space(code)) end = at;
  }
  return text.substr(start, end - start);
}

}  // namespace storloom::paths
