// Random bytes from the kernel's generator (getrandom(2)), for keys, ids and nonces.
// Blocks only until the generator is seeded at boot. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "error/command_error.h"

namespace storloom::crypto {

// Fills `out` completely, or answers an "internal" failure and leaves it unspecified.
std::expected<void, CommandError> fill_random(std::span<std::uint8_t> out);
// `count` random bytes.
std::expected<std::string, CommandError> random_bytes(std::size_t count);

}  // namespace storloom::crypto
