/*
 * Turns the paging members of a JSON object into numbers and makes the cursor of the following
 * page. member answers null for an absent key, which cursor_offset and json_integer accept, so its
 * result can be passed straight on. A cursor that cannot be read means the first page, not an
 * error.
 */
#include "index/query_page.h"

#include <limits>

namespace storloom::index {

std::int64_t cursor_offset(std::string_view cursor) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  bool negative = false;
  if (!cursor.empty() && (cursor.front() == '+' || cursor.front() == '-')) {
    negative = cursor.front() == '-';
    cursor.remove_prefix(1);
  }
  if (cursor.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : cursor) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // A negative number counts as 0 however large it is, so only the positive limit matters.
    if (value > (kMax - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return negative ? 0 : static_cast<std::int64_t>(value);
}

std::int64_t cursor_offset(const json::Value* cursor) {
  if (cursor == nullptr || !cursor->is_string()) return 0;
  return cursor_offset(cursor->get_ref<const std::string&>());
}

std::optional<std::int64_t> json_integer(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  // Unsigned numbers come first because is_number_integer is true for them too, and a value above
  // the signed maximum would otherwise be converted to a wrong number.
  if (value->is_number_unsigned()) {
    auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::int64_t clamp_limit(std::int64_t limit, std::int64_t lowest, std::int64_t highest) {
  if (limit < lowest) return lowest;
  if (limit > highest) return highest;
  return limit;
}

std::string next_cursor(std::int64_t offset, std::int64_t count) {
  std::int64_t next = 0;
  // Held at the maximum, since a wrapped sum would be negative, and cursor_offset would read that
  // as 0 and start again from the first page.
  if (__builtin_add_overflow(offset, count, &next)) next = std::numeric_limits<std::int64_t>::max();
  return std::to_string(next);
}

const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace storloom::index
