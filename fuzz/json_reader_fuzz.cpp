// Every input is either refused with a placed fault, or read into a value whose canonical text
// reads back to an equal value that writes the very same bytes (and so does its compact text).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fs/canonical_json.h"
#include "json/json.h"

namespace {

using storloom::json::Value;

// The precision given to %.*s lets detail be printed without a terminating null, and the abort is
// what makes the fuzzer keep the input as a crash.
[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Holds a refusal to its own line and column: the column may be one past the last byte, so a
// 3-byte input may report column 4 but not 5.
void check_refusal(const storloom::json::ParseError& error, std::size_t size) {
  const std::string place =
      " at line " + std::to_string(error.line) + " column " + std::to_string(error.column);
  if (error.line < 1 || error.column < 1 || error.column > size + 1) {
    fail("fault placed outside the text", error.text);
  }
  // The text must end with exactly this place and have something before it, so a message made of
  // the place alone fails too.
  if (!error.text.ends_with(place) || error.text.size() == place.size()) {
    fail("fault text does not name the fault and its place", error.text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = storloom::json::parse_strict(text);
  if (!value) {
    check_refusal(value.error(), size);
    return 0;
  }
  const std::string canonical = storloom::fs::to_pretty_json(*value);
  const auto again = storloom::json::parse_strict(canonical);
  if (!again) fail("canonical text refused", again.error().text);
  // The values are compared before the bytes, so a lost or altered value is reported apart from a
  // writer that is merely unstable.
  if (*again != *value) fail("canonical text reads as another value", canonical);
  if (storloom::fs::to_pretty_json(*again) != canonical) {
    fail("canonical text changes when written again", canonical);
  }
  const std::string compact = storloom::json::value_to_string(*value);
  const auto from_compact = storloom::json::parse_strict(compact);
  if (!from_compact) fail("compact text refused", from_compact.error().text);
  // Compact text is judged through its canonical form, since its own bytes are laid out
  // differently and cannot be compared with canonical directly.
  if (storloom::fs::to_pretty_json(*from_compact) != canonical) {
    fail("compact text reads as another value", compact);
  }
  return 0;
}
