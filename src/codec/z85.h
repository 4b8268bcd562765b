// Z85: four bytes as five printable characters (the ZeroMQ alphabet), big-endian within a group.
//
// Only whole groups are accepted: bytes whose length is a multiple of 4, text whose length is a
// multiple of 5. Decoding refuses characters outside the alphabet and groups whose value exceeds
// 32 bits, so each byte sequence has exactly one accepted text.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace storloom::codec {

// The text, or none when the length is not a multiple of 4.
std::optional<std::string> z85_encode(std::string_view bytes);
// The bytes, or none when the text is not Z85 as z85_encode writes it.
std::optional<std::string> z85_decode(std::string_view text);

}  // namespace storloom::codec
