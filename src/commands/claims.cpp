#include "commands/claims.h"

#include <cstdint>
#include <functional>
#include <utility>

#include "commands/command_context.h"
#include "durable/claims.h"
#include "fs/clock.h"
#include "state/app_state.h"

namespace storloom::commands {
namespace {

// Runs `work` on the open project's store while AppState's project lock is held.
std::expected<json::Value, CommandError> with_store(
    CommandContext& context,
    const std::function<std::expected<json::Value, CommandError>(durable::Store&)>& work) {
  auto& state = context.state<state::AppState>("state");
  auto slot = state.project.lock();
  if (!slot) return std::unexpected(state::project_poisoned_error());
  const auto& session = **slot;
  if (!session) return std::unexpected(state::no_project_error());
  if (!session->store()) return std::unexpected(durable::Store::poisoned_error());
  return work(*session->store());
}

}  // namespace

std::expected<json::Value, CommandError> claims_list_command(CommandContext& context) {
  return with_store(context, [](durable::Store& store) {
    const std::int64_t now = fs::now_millis();
    return durable::list_claims(store, now);
  });
}

std::expected<json::Value, CommandError> claim_record_command(CommandContext& context) {
  const json::Value& claim = context.json("claim");
  return with_store(context,
                    [&](durable::Store& store) -> std::expected<json::Value, CommandError> {
                      auto recorded = durable::record_claim(store, claim, fs::now_millis());
                      if (!recorded) return std::unexpected(std::move(recorded.error()));
                      return json::Value(nullptr);
                    });
}

std::expected<json::Value, CommandError> claim_clear_command(CommandContext& context) {
  json::Value units = json::Value::array();
  for (const json::Value& unit : context.list("units")) units.push_back(unit);
  return with_store(context,
                    [&](durable::Store& store) -> std::expected<json::Value, CommandError> {
                      auto cleared = durable::clear_claims(store, units);
                      if (!cleared) return std::unexpected(std::move(cleared.error()));
                      return json::Value(nullptr);
                    });
}

}  // namespace storloom::commands
