// The permission commands. The snapshot is kept in the open project's durable store (the step
// and lock order of commands/open_project_lock.h). Refreshing and revalidating are what the window
// falls back on when it cannot reach the studio's permission service: they read the install
// settings and the connection flag before taking AppState's project lock, keep that lock until they
// answer and never touch the store. The core holds no permission rules of its own. Main thread.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// The stored snapshot, or null.
std::expected<json::Value, CommandError> permission_snapshot_read_command(CommandContext& context);
// {snapshot}: stores it as its canonical text, replacing the one before; null.
std::expected<json::Value, CommandError> permission_snapshot_write_command(CommandContext& context);
// Null on an install that is not a team install. A team install cannot refresh without the
// studio: "offline" when the window reported no connection, else "unavailable" with subsystem
// "permissions.authority".
std::expected<json::Value, CommandError> permission_snapshot_refresh_command(
    CommandContext& context);
// {entries}: an install that is not a team install confirms every decision
// (capability_results, permission_recheck.h); a team install fails as the refresh does.
std::expected<json::Value, CommandError> permissions_revalidate_command(CommandContext& context);

}  // namespace storloom::commands
