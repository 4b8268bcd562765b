/*
 * Encodes bytes as base64 and decodes them strictly, in a padded standard form and an unpadded
 * URL-safe form. Both forms share one encoder and one decoder; the public functions choose the
 * alphabet and deal with padding. Malformed input gives none, not partial bytes.
 */
#include "codec/base64.h"

#include <array>
#include <cstdint>

namespace storloom::codec {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Digits run from 0 to 63, so this value cannot be mistaken for one.
constexpr std::uint8_t kNotInAlphabet = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

// Three bytes become four characters of six bits each. The single byte "M" (0x4D) gives the digits
// 19 and 16, so "TQ", and with padding "TQ==".
std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended over the
    // neighbouring bits.
    const std::uint32_t group =
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
        static_cast<unsigned char>(bytes[i + 2]);
    text += alphabet[group >> 18];
    text += alphabet[(group >> 12) & 0x3F];
    text += alphabet[(group >> 6) & 0x3F];
    text += alphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return text;
  std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (rest == 2) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  text += alphabet[group >> 18];
  text += alphabet[(group >> 12) & 0x3F];
  if (rest == 2) text += alphabet[(group >> 6) & 0x3F];
  if (pad) text.append(3 - rest, '=');
  return text;
}

// Decodes unpadded characters of one alphabet; a lone final character, a character outside the
// alphabet and non-zero unused bits are refused.
std::optional<std::string> decode_digits(std::string_view text, const DecodeTable& table) {
  // One leftover character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (char c : text) {
    const std::uint8_t digit = table[static_cast<unsigned char>(c)];
    if (digit == kNotInAlphabet) return std::nullopt;
    // For "TQ" the bits reach 19 * 64 + 16 = 1232 with 12 counted; shifting right by 4 gives 77,
    // which is "M". The four bits left are zero. "TR" would leave a 1 there and is refused, so
    // each byte string has just one accepted spelling.
    bits = (bits << 6) | digit;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes += static_cast<char>((bits >> bit_count) & 0xFF);
    }
  }
  // What is left over are the unused low bits of the last character.
  if ((bits & ((1u << bit_count) - 1)) != 0) return std::nullopt;
  return bytes;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

std::optional<std::string> base64_decode(std::string_view text) {
  // Padding is required here: "TQ" is refused and "TQ==" accepted. Empty text decodes to an empty
  // string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // Anything else that is "=" (a third one, or one inside) fails the alphabet check below.
  return decode_digits(text.substr(0, text.size() - padding), kStandardTable);
}

// Padding is not stripped, and "=" is outside the alphabet, so padded text is refused.
std::optional<std::string> base64url_decode(std::string_view text) {
  return decode_digits(text, kUrlSafeTable);
}

}  // namespace storloom::codec
