/*
 * Each handler reads its arguments first and then does its work in a callback that with_store runs
 * on the open project's store. The callback's result, or its error, becomes the command's answer.
 */
#include "commands/claims.h"

#include <cstdint>
#include <utility>

#include "commands/open_project_lock.h"
#include "durable/claims.h"
#include "framework/command_context.h"
#include "fs/clock.h"

namespace storloom::commands {

std::expected<json::Value, CommandError> claims_list_command(framework::CommandContext& context) {
  return with_store(context, [](durable::Store& store) {
    const std::int64_t now = fs::now_millis();
    return durable::list_claims(store, now);
  });
}

std::expected<json::Value, CommandError> claim_record_command(framework::CommandContext& context) {
  const json::Value& claim = context.json("claim");
  return with_store(context, [&](durable::Store& store) {
    // The clock is read inside the callback, so the time passed on is taken after any wait for the
    // store.
    return null_or_error(durable::record_claim(store, claim, fs::now_millis()));
  });
}

std::expected<json::Value, CommandError> claim_clear_command(framework::CommandContext& context) {
  // clear_claims takes one JSON value, so the units are copied into an array with their order and
  // any duplicates kept.
  json::Value units = json::Value::array();
  for (const json::Value& unit : context.list("units")) units.push_back(unit);
  return with_store(context, [&](durable::Store& store) {
    return null_or_error(durable::clear_claims(store, units));
  });
}

}  // namespace storloom::commands
