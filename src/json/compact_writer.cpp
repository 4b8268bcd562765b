#include <string>
#include <type_traits>

#include "json/json.h"
#include "json/text_out.h"

namespace storloom::json {

// Both writers walk an object's members in the model's own order, which is byte order of the
// keys because objects are std::map with the transparent std::less (char_traits<char> compares
// bytes as unsigned). Guard that here so a change of the model cannot silently reorder files.
static_assert(std::is_same_v<Value::object_comparator_t, std::less<>>);
static_assert(
    std::is_same_v<Value::object_t, std::map<std::string, Value, std::less<>,
                                             std::allocator<std::pair<const std::string, Value>>>>);

namespace {

void write_compact(const Value& value, ExponentPlus plus, std::string& out) {
  if (detail::append_scalar(value, out, plus)) return;
  if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const Value& element : value.get_ref<const Value::array_t&>()) {
      if (!first) out += ',';
      first = false;
      write_compact(element, plus, out);
    }
    out += ']';
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
    if (!first) out += ',';
    first = false;
    detail::append_quoted(key, out);
    out += ':';
    write_compact(member, plus, out);
  }
  out += '}';
}

}  // namespace

std::string value_to_string(const Value& value, ExponentPlus plus) {
  std::string out;
  write_compact(value, plus, out);
  return out;
}

}  // namespace storloom::json
