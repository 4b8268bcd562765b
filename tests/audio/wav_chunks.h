// RIFF/WAVE files put together chunk by chunk, for the reader's odd cases: chunks in any order,
// odd sizes, declared sizes that do not match the bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace storloom::testing {

inline void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

inline void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

// A chunk: its identifier, its declared size (the body's length unless given), the body and,
// for an odd length, the pad byte.
inline std::string chunk(std::string_view id, std::string_view body, std::int64_t declared = -1) {
  std::string out(id);
  put_u32(out, static_cast<std::uint32_t>(declared < 0 ? body.size() : declared));
  out.append(body);
  if (body.size() % 2 == 1) out.push_back('\0');
  return out;
}

// The 16 bytes of a plain "fmt " body.
inline std::string fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                            std::uint16_t bits) {
  std::string out;
  put_u16(out, tag);
  put_u16(out, channels);
  put_u32(out, rate);
  put_u32(out, rate * channels * (bits / 8u));
  put_u16(out, static_cast<std::uint16_t>(channels * (bits / 8u)));
  put_u16(out, bits);
  return out;
}

// An extensible "fmt " body: 18 bytes with an extension size of 0, or the full 40 bytes with the
// sub-format's tag in the first two bytes of its GUID.
inline std::string extensible_fmt_body(std::uint16_t channels, std::uint32_t rate,
                                       std::uint16_t bits, int sub_format) {
  std::string out = fmt_body(0xFFFE, channels, rate, bits);
  if (sub_format < 0) {
    put_u16(out, 0);
    return out;
  }
  put_u16(out, 22);
  put_u16(out, bits);
  put_u32(out, 0);
  put_u16(out, static_cast<std::uint16_t>(sub_format));
  out.append("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  return out;
}

// "RIFF", a size, "WAVE", then the chunks as given.
inline std::string riff(std::initializer_list<std::string> chunks) {
  std::string body = "WAVE";
  for (const std::string& c : chunks) body += c;
  std::string out = "RIFF";
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

inline std::string f32_bytes(std::initializer_list<float> samples) {
  std::string out;
  for (float sample : samples) {
    std::uint32_t bits;
    static_assert(sizeof bits == sizeof sample);
    __builtin_memcpy(&bits, &sample, sizeof bits);
    put_u32(out, bits);
  }
  return out;
}

inline std::string i16_bytes(std::initializer_list<int> samples) {
  std::string out;
  for (int sample : samples) put_u16(out, static_cast<std::uint16_t>(sample));
  return out;
}

}  // namespace storloom::testing
