// The core's JSON value model and its text forms.
//
// Values are nlohmann::json: objects keep their members ordered by the bytes of their keys, and
// numbers stay unsigned 64-bit, negative signed 64-bit or finite double. Text is read only by our
// strict reader and written only by our writers (compact here, canonical in fs/canonical_json.h);
// nlohmann's own parse and dump are never used, since they accept duplicates and are not
// shortest-round-trip for doubles.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace storloom::json {

using Value = nlohmann::json;

// A refusal of the strict reader. `text` is the display text: the fault, then
// " at line L column C" (both counted from 1, the column in bytes).
struct ParseError {
  std::string text;
  std::size_t line = 0;
  std::size_t column = 0;
};

// Reads exactly one JSON value (white space around it allowed). Refuses a byte-order mark,
// duplicate keys, nesting deeper than 127 arrays and objects, invalid UTF-8, lone surrogate
// escapes and numbers beyond the double range; a number too small for a double reads as 0.0.
std::expected<Value, ParseError> parse_strict(std::string_view text);

// How a positive exponent of a double is written: "1e+16", as every file and answer of the
// core has it, or "1e16", as the plugin package hash frames it.
enum class ExponentPlus { kWritten, kLeftOut };

// The compact text of a value (answers, event payloads, stored keys): no white space, keys in
// byte order, doubles in shortest round-trip form. Never fails.
std::string value_to_string(const Value& value, ExponentPlus plus = ExponentPlus::kWritten);

// The text of an object's member; none when the value is no object, or the member is missing or
// no JSON string. For readers that take anything else as the member left out.
std::optional<std::string> text_member(const Value& object, std::string_view key);

// A member a file may leave out or set to null, read where it is present: null reads as none, a
// JSON string as its text. False for any other value, which the caller refuses its own way.
bool read_nullable_text(const Value& value, std::optional<std::string>& into);

// Appends the number text of a finite double as the canonical and compact writers write it.
void append_double(double value, std::string& out, ExponentPlus plus = ExponentPlus::kWritten);

}  // namespace storloom::json
