// One page of a query's answer and the reading of its paging members.
//
// Paging is by offset: a cursor is the decimal text of the next page's offset, handed out by the
// previous page. Plain functions and values, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace storloom::index {

struct Page {
  std::vector<json::Value> items;
  // Set only when another page may follow.
  std::optional<std::string> cursor;
  // Set only by the queries that count their matches.
  std::optional<std::int64_t> total;
};

// The offset a cursor text names: a signed 64-bit decimal number with an optional leading "+" or
// "-". Empty text, a lone sign, any other character and an overflow read as 0, and so does every
// negative number.
std::int64_t cursor_offset(std::string_view cursor);
// The same for a JSON member: anything but text reads as 0.
std::int64_t cursor_offset(const json::Value* cursor);

// A JSON integer that fits a signed 64-bit number; none for anything else (a number written with
// a fraction or an exponent, such as 20.0, included).
std::optional<std::int64_t> json_integer(const json::Value* value);

// `limit` held to lowest..highest.
std::int64_t clamp_limit(std::int64_t limit, std::int64_t lowest, std::int64_t highest);

// The cursor of a page that ends `count` rows after `offset`: its decimal text.
std::string next_cursor(std::int64_t offset, std::int64_t count);

// The member `key` of `object` when that is a JSON object holding it; null otherwise.
const json::Value* member(const json::Value& object, std::string_view key);

}  // namespace storloom::index
