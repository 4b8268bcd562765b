// The AI agents commands: the project's switch and keys, the listener, and the window's answers
// to agent requests. All run on the pool; none holds AppState while it takes an agents lock.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// {enabled, listening}
std::expected<json::Value, CommandError> agents_settings_command(CommandContext& context);
// {enabled}; switching off stops the listener.
std::expected<json::Value, CommandError> agents_set_enabled_command(CommandContext& context);
// [AgentKeySummary], newest first.
std::expected<json::Value, CommandError> agents_keys_command(CommandContext& context);
// {key, secret}
std::expected<json::Value, CommandError> agents_create_key_command(CommandContext& context);
// null
std::expected<json::Value, CommandError> agents_revoke_key_command(CommandContext& context);
// {listening, address, problem?}
std::expected<json::Value, CommandError> agents_listen_command(CommandContext& context);
// null: hands the window's answer {id, body} to the waiting request.
std::expected<json::Value, CommandError> agents_answer_command(CommandContext& context);

}  // namespace storloom::commands
