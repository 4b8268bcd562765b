// ResultPage: one page of a listing, search, backlinks or reference problems. `cursor` is set
// only when more records follow; `total` only when the command counts. A plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace storloom::commands {

struct ResultPage {
  std::vector<json::Value> items;
  std::optional<std::string> cursor;
  std::optional<std::int64_t> total;

  // {"cursor"?, "items", "total"?}: unset members left out. Consumes the page.
  json::Value serialize() &&;
};

}  // namespace storloom::commands
