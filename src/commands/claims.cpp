#include "commands/claims.h"

#include <cstdint>
#include <functional>
#include <utility>

#include "durable/claims.h"
#include "framework/command_context.h"
#include "fs/clock.h"
#include "state/app_state.h"

namespace storloom::commands {

std::expected<json::Value, CommandError> with_open_project(
    framework::CommandContext& context,
    const std::function<std::expected<json::Value, CommandError>(state::ProjectSession&)>& work) {
  return state::with_open_session(context.state<state::AppState>("state"), work);
}

std::expected<json::Value, CommandError> with_store(
    framework::CommandContext& context,
    const std::function<std::expected<json::Value, CommandError>(durable::Store&)>& work) {
  return with_open_project(
      context, [&](state::ProjectSession& session) -> std::expected<json::Value, CommandError> {
        if (!session.store()) return std::unexpected(durable::Store::poisoned_error());
        return work(*session.store());
      });
}

std::expected<json::Value, CommandError> null_or_error(std::expected<void, CommandError> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return json::Value(nullptr);
}

std::expected<json::Value, CommandError> claims_list_command(framework::CommandContext& context) {
  return with_store(context, [](durable::Store& store) {
    const std::int64_t now = fs::now_millis();
    return durable::list_claims(store, now);
  });
}

std::expected<json::Value, CommandError> claim_record_command(framework::CommandContext& context) {
  const json::Value& claim = context.json("claim");
  return with_store(context, [&](durable::Store& store) {
    return null_or_error(durable::record_claim(store, claim, fs::now_millis()));
  });
}

std::expected<json::Value, CommandError> claim_clear_command(framework::CommandContext& context) {
  json::Value units = json::Value::array();
  for (const json::Value& unit : context.list("units")) units.push_back(unit);
  return with_store(context, [&](durable::Store& store) {
    return null_or_error(durable::clear_claims(store, units));
  });
}

}  // namespace storloom::commands
