// Base64 in the two forms the core exchanges: the standard alphabet with "=" padding, and the
// URL-safe alphabet ("-" and "_") without padding.
//
// Decoding is strict: each byte sequence has exactly one accepted text, the one encoding gives.
// White space, line breaks, a missing or surplus "=", padding in the URL-safe form, characters
// of the other alphabet and unused low bits that are not zero are all refused.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace storloom::codec {

std::string base64_encode(std::string_view bytes);
// The bytes, or none when the text is not canonical standard Base64.
std::optional<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);
// The bytes, or none when the text is not canonical unpadded URL-safe Base64.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace storloom::codec
