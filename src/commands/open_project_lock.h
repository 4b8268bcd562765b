// The step of every command that works on the open project or its durable store: its work runs
// while AppState's project lock is held (state::with_open_session), until its result is made; the
// store's lock is taken inside it (project lock first, then the store's). Main thread.
#pragma once

#include <expected>
#include <functional>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::durable {
class Store;
}  // namespace storloom::durable
namespace storloom::state {
class ProjectSession;
}  // namespace storloom::state

namespace storloom::commands {

// Runs `work` on the open session while AppState's project lock (the argument "state") is held,
// until its result is made. A poisoned lock answers "internal", no open project "unavailable"
// with subsystem "project".
std::expected<json::Value, CommandError> with_open_project(
    framework::CommandContext& context,
    const std::function<std::expected<json::Value, CommandError>(state::ProjectSession&)>& work);
// The same, on the open project's store: the step of every command that reads or writes it.
std::expected<json::Value, CommandError> with_store(
    framework::CommandContext& context,
    const std::function<std::expected<json::Value, CommandError>(durable::Store&)>& work);
// Null for a write that succeeded, else its failure.
std::expected<json::Value, CommandError> null_or_error(std::expected<void, CommandError> done);

}  // namespace storloom::commands
