/*
 * Turns command outcomes into call responses. The synchronous responders hand text or a rejection
 * to the resolver, while the asynchronous ones return it, converting a CommandError to its wire
 * object first.
 */
#include "framework/respond.h"

#include <utility>

namespace storloom::framework {

std::string response_body(const json::Value& value) { return json::value_to_string(value); }

// Each path calls the resolver exactly once; the early return keeps a rejected outcome from being
// read as a value.
void respond(const Resolver& resolver, Read<json::Value> outcome) {
  if (!outcome) {
    resolver(std::unexpected(std::move(outcome.error())));
    return;
  }
  resolver(response_body(*outcome));
}

void respond_list(const Resolver& resolver, Read<std::vector<json::Value>> outcome) {
  if (!outcome) {
    resolver(std::unexpected(std::move(outcome.error())));
    return;
  }
  // Starting from an explicit array, not a default value, makes an empty list come out as "[]"
  // instead of "null".
  json::Value array = json::Value::array();
  for (json::Value& item : *outcome) array.push_back(std::move(item));
  resolver(response_body(array));
}

Response respond_async(std::expected<json::Value, CommandError> outcome) {
  if (!outcome) return std::unexpected(outcome.error().to_value());
  return response_body(*outcome);
}

Response respond_async_unit(std::expected<void, CommandError> outcome) {
  if (!outcome) return std::unexpected(outcome.error().to_value());
  return std::string("null");
}

Read<json::Value> result_to_response(std::expected<json::Value, CommandError> outcome) {
  if (!outcome) return std::unexpected(outcome.error().to_value());
  return std::move(*outcome);
}

}  // namespace storloom::framework
