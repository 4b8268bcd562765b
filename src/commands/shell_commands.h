// The shell's own commands: the environment, the connection flag, the session and the opened
// links. None has a failure of its own; every fault along the way becomes a member's default.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "framework/app.h"
#include "json/json.h"
#include "state/app_state.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// The Environment: connected, extensionHost, projectId, projectPath, rag, studio, syncServer,
// tier, versioning. Takes the AppState project lock three separate times, briefly. Never fails.
json::Value environment(const framework::App& app, state::AppState& state);
// {"displayName", "userId"}: USER, else USERNAME (each when set and valid UTF-8), else "you".
json::Value actor();

std::expected<json::Value, CommandError> environment_command(CommandContext& context);
std::expected<json::Value, CommandError> set_connected_command(CommandContext& context);
std::expected<json::Value, CommandError> session_command(CommandContext& context);
std::expected<json::Value, CommandError> take_open_links_command(CommandContext& context);

}  // namespace storloom::commands
