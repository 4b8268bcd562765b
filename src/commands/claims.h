// The three claim commands over the open project's durable store, and the step every command of
// the store shares. Each holds AppState's project lock from its open-project check until its
// result is made and takes the store's lock inside it (project lock first, then the store's).
// Main thread.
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

using framework::CommandContext;

// Runs `work` on the open session while AppState's project lock (the argument "state") is held,
// until its result is made. A poisoned lock answers "internal", no open project "unavailable"
// with subsystem "project".
std::expected<json::Value, CommandError> with_open_project(
    CommandContext& context,
    const std::function<std::expected<json::Value, CommandError>(state::ProjectSession&)>& work);
// The same, on the open project's store: the step of every command that reads or writes it.
std::expected<json::Value, CommandError> with_store(
    CommandContext& context,
    const std::function<std::expected<json::Value, CommandError>(durable::Store&)>& work);
// Null for a write that succeeded, else its failure.
std::expected<json::Value, CommandError> null_or_error(std::expected<void, CommandError> done);

// The unexpired claims, oldest acquisition first, against fs::now_millis read once.
std::expected<json::Value, CommandError> claims_list_command(CommandContext& context);
// {claim}: records one claim; null.
std::expected<json::Value, CommandError> claim_record_command(CommandContext& context);
// {units}: clears the claim of each unit, each deletion on its own; null.
std::expected<json::Value, CommandError> claim_clear_command(CommandContext& context);

}  // namespace storloom::commands
