#include "commands/result_page.h"

#include <utility>

namespace storloom::commands {

json::Value ResultPage::serialize() && {
  json::Value out = json::Value::object();
  json::Value array = json::Value::array();
  for (json::Value& item : items) array.push_back(std::move(item));
  out["items"] = std::move(array);
  if (cursor) out["cursor"] = std::move(*cursor);
  if (total) out["total"] = *total;
  items.clear();
  cursor.reset();
  total.reset();
  return out;
}

}  // namespace storloom::commands
