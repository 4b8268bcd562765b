/*
 * Reads a repeat count from the environment and ends the program with status 2 on text it cannot
 * take whole.
 */
#include "support/test_sizes.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace storloom::testing {

std::size_t count_from_env(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  const std::string_view text(value);
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  // from_chars stops at the first non-digit, so the end check rejects "10x"; "-1", " 5" and
  // overflow set error.
  if (error != std::errc() || end != text.data() + text.size()) {
    std::fprintf(stderr, "%s=%s is not a whole number\n", name, value);
    std::exit(2);
  }
  return count;
}

}  // namespace storloom::testing
