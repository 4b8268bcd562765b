/*
 * Walks through bytes one character, or one broken piece, at a time. utf8_step decides how long
 * the piece at a position is and whether it is well-formed; the validating, repairing and decoding
 * functions move forward by that length. It is at least one, so their loops always end.
 */
#include "text/utf8.h"

namespace storloom::text {
namespace {

// The length a lead byte announces and the range its second byte must fall in (later bytes are
// 80..BF); length 0 for a byte that cannot begin a character.
struct LeadRule {
  std::size_t length;
  unsigned char second_low;
  unsigned char second_high;
};

// The second byte's range is what excludes bad forms: after E0 or F0 a lower byte would be an
// overlong form, after ED a higher one a surrogate, and after F4 a higher one would pass U+10FFFF.
LeadRule lead_rule(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  // Must stand before the E1 to EF test, which includes ED and would let surrogates through.
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

// `at` must lie before the end. E2 82 41 gives length 2, not valid, and the 41 is read next; ED A0
// 80 gives three broken steps of one byte.
Utf8Step utf8_step(std::string_view text, std::size_t at) {
  const LeadRule rule = lead_rule(static_cast<unsigned char>(text[at]));
  if (rule.length == 0) return {1, false};
  std::size_t good = 1;
  while (good < rule.length && at + good < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at + good]);
    const unsigned char low = good == 1 ? rule.second_low : 0x80;
    const unsigned char high = good == 1 ? rule.second_high : 0xBF;
    if (byte < low || byte > high) break;
    ++good;
  }
  return {good, good == rule.length};
}

std::size_t utf8_sequence(std::string_view text, std::size_t at) {
  const Utf8Step step = utf8_step(text, at);
  return step.valid && step.length > 1 ? step.length : 0;
}

// Checks nothing: the sequence must be non-empty and already found well-formed.
char32_t decode_utf8(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return lead;
  // The shift drops the lead's length bits, leaving 0x0F for three bytes. E2 82 AC starts as 2,
  // becomes 0x82, then 0x20AC.
  char32_t code = lead & (0xFF >> (sequence.size() + 1));
  for (std::size_t i = 1; i < sequence.size(); ++i) {
    code = (code << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
  }
  return code;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    // A shortcut for ASCII; utf8_step would give the same answer.
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const Utf8Step step = utf8_step(bytes, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  // Only a starting size: a single broken byte grows into the three bytes of the replacement.
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = utf8_step(bytes, at);
    if (step.valid) {
      text.append(bytes.substr(at, step.length));
    } else {
      text += kReplacementCharacter;
    }
    at += step.length;
  }
  return text;
}

std::u32string code_points(std::string_view bytes) {
  std::u32string codes;
  // Always enough, since a step uses at least one byte and adds one code point.
  codes.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = utf8_step(bytes, at);
    codes.push_back(step.valid ? decode_utf8(bytes.substr(at, step.length)) : U'\uFFFD');
    at += step.length;
  }
  return codes;
}

}  // namespace storloom::text
