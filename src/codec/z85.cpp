/*
 * Each group of four bytes is read as one big-endian number and written as five base-85 digits,
 * and decoding reverses this with a table built from the same alphabet at compile time. Both
 * directions check the length first, so their loops can index a whole group without further bounds
 * checks.
 */
#include "codec/z85.h"

#include <array>
#include <cstdint>

namespace storloom::codec {
namespace {

constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
static_assert(kAlphabet.size() == 85);

constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

}  // namespace

std::optional<std::string> z85_encode(std::string_view bytes) {
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::string text;
  text.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t value = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      // The cast stops a byte of 0x80 or more from being sign-extended over the bytes already
      // gathered.
      value = value << 8 | static_cast<unsigned char>(bytes[i + j]);
    }
    char group[5];
    // Digits come out lowest first, so the group is filled from its end: 86 is 1 * 85 + 1 and
    // gives "00011".
    for (int j = 4; j >= 0; --j) {
      group[j] = kAlphabet[value % 85];
      value /= 85;
    }
    text.append(group, 5);
  }
  return text;
}

std::optional<std::string> z85_decode(std::string_view text) {
  if (text.size() % 5 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 5 * 4);
  for (std::size_t i = 0; i < text.size(); i += 5) {
    // Five digits reach 85^5 - 1 = 4437053124, above the 32-bit limit of 4294967295, so 64 bits
    // keep the excess visible to the check below.
    std::uint64_t value = 0;
    for (std::size_t j = 0; j < 5; ++j) {
      const std::uint8_t digit = kTable[static_cast<unsigned char>(text[i + j])];
      if (digit == kNotInAlphabet) return std::nullopt;
      value = value * 85 + digit;
    }
    if (value > 0xFFFFFFFFu) return std::nullopt;
    for (int shift = 24; shift >= 0; shift -= 8) {
      bytes += static_cast<char>((value >> shift) & 0xFF);
    }
  }
  return bytes;
}

}  // namespace storloom::codec
