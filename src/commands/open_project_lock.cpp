/*
 * Layers the steps that commands share: with_open_project finds AppState in the context and runs
 * the work on its session, and with_store builds on it to reach the session's store. null_or_error
 * fits a write's result to the JSON answer they return.
 */
#include "commands/open_project_lock.h"

#include <utility>

#include "durable/store.h"
#include "framework/command_context.h"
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
        // A session without a usable store answers the store's poisoned error, and the work is not
        // run.
        if (!session.store()) return std::unexpected(durable::Store::poisoned_error());
        return work(*session.store());
      });
}

std::expected<json::Value, CommandError> null_or_error(std::expected<void, CommandError> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return json::Value(nullptr);
}

}  // namespace storloom::commands
