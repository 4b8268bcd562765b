/*
 * Builds the text by recursion, appending to one string the caller owns. Scalars and empty
 * containers are written at once, while a filled container writes its brackets and hands each
 * child back to write_pretty_value one level deeper. Only to_pretty_json adds the line feed that
 * ends the text.
 */
#include "fs/canonical_json.h"

#include <string>

#include "json/text_out.h"

namespace storloom::fs {

// Members are written in the model's own order, byte order of the keys; json/compact_writer.cpp
// asserts at compile time that the model keeps them so.

void write_json_string(std::string_view text, std::string& out) {
  json::detail::append_quoted(text, out);
}

void write_pretty_value(const json::Value& value, int level, std::string& out) {
  if (json::detail::append_scalar(value, out)) return;
  if (value.empty()) {
    out += value.is_array() ? "[]" : "{}";
    return;
  }
  // One run of spaces serves both indents: at level 1, inner is 4 spaces and outer views the first
  // 2. outer borrows inner's storage, so inner must stay unchanged until the closing bracket.
  const std::string inner(static_cast<std::size_t>(2 * (level + 1)), ' ');
  const std::string_view outer(inner.data(), static_cast<std::size_t>(2 * level));
  if (value.is_array()) {
    out += "[\n";
    const auto& elements = value.get_ref<const json::Value::array_t&>();
    for (std::size_t i = 0; i < elements.size(); ++i) {
      out += inner;
      write_pretty_value(elements[i], level + 1, out);
      if (i + 1 < elements.size()) out += ',';
      out += '\n';
    }
    out += outer;
    out += ']';
    return;
  }
  out += "{\n";
  const auto& members = value.get_ref<const json::Value::object_t&>();
  // The range loop has no index, so a countdown finds the last member, which takes no comma.
  std::size_t left = members.size();
  for (const auto& [key, member] : members) {
    out += inner;
    write_json_string(key, out);
    out += ": ";
    write_pretty_value(member, level + 1, out);
    if (--left > 0) out += ',';
    out += '\n';
  }
  out += outer;
  out += '}';
}

std::string to_pretty_json(const json::Value& value) {
  std::string out;
  write_pretty_value(value, 0, out);
  out += '\n';
  return out;
}

}  // namespace storloom::fs
