// Loops that repeat (random rounds, kill -9 rounds, generated project sizes) take their count from
// one environment variable each, with a small default for CI; README "Development" lists them.
#pragma once

#include <cstddef>

namespace storloom::testing {

// The count in the environment variable `name`, or `fallback` where it is unset or empty. A value
// that is not a whole number ends the program with a message rather than quietly testing less.
std::size_t count_from_env(const char* name, std::size_t fallback);

}  // namespace storloom::testing
