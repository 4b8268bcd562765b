/*
 * Reads text that may be absent from a JSON value: the type is tested before get<std::string>(),
 * so a wrong kind answers none or false instead of throwing.
 */
#include <utility>

#include "json/json.h"

namespace storloom::json {

std::optional<std::string> text_member(const Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

bool read_nullable_text(const Value& value, std::optional<std::string>& into) {
  if (value.is_null()) {
    into.reset();
    return true;
  }
  // `into` keeps its earlier content here.
  if (!value.is_string()) return false;
  into = value.get<std::string>();
  return true;
}

}  // namespace storloom::json
