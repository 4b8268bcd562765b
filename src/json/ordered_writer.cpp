/*
 * Writes a value tree as indented text by recursion, passing the nesting level down so that each
 * container can indent its members and its own closing bracket.
 */
#include "json/ordered_writer.h"

#include <cstddef>

#include "json/json.h"
#include "json/text_out.h"

namespace storloom::json {
namespace {

void write_value(const OrderedValue& value, std::size_t level, std::string& out) {
  if (!value.is_array() && !value.is_object()) {
    // Scalars go through the canonical writer's own code so both files read alike.
    detail::append_scalar(Value(value), out);
    return;
  }
  // Settled before the loop, which would otherwise put a line break between the brackets.
  if (value.empty()) {
    out += value.is_array() ? "[]" : "{}";
    return;
  }
  const std::string inner(2 * (level + 1), ' ');
  out += value.is_array() ? "[\n" : "{\n";
  std::size_t left = value.size();
  for (auto it = value.begin(); it != value.end(); ++it) {
    out += inner;
    // key() may only be asked of an object's iterator; nlohmann throws for an array's.
    if (value.is_object()) {
      detail::append_quoted(it.key(), out);
      out += ": ";
    }
    write_value(*it, level + 1, out);
    if (--left > 0) out += ',';
    out += '\n';
  }
  out.append(2 * level, ' ');
  out += value.is_array() ? ']' : '}';
}

}  // namespace

std::string to_ordered_text(const OrderedValue& value) {
  std::string out;
  write_value(value, 0, out);
  return out;
}

}  // namespace storloom::json
