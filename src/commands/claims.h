// The three claim commands over the open project's durable store. Each holds AppState's project
// lock from its open-project check until its result is made and takes the store's lock inside it
// (commands::with_store). Main thread.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// The unexpired claims, oldest acquisition first, against fs::now_millis read once.
std::expected<json::Value, CommandError> claims_list_command(CommandContext& context);
// {claim}: records one claim; null.
std::expected<json::Value, CommandError> claim_record_command(CommandContext& context);
// {units}: clears the claim of each unit, each deletion on its own; null.
std::expected<json::Value, CommandError> claim_clear_command(CommandContext& context);

}  // namespace storloom::commands
