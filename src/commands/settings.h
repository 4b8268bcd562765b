// The install's own commands: reading and choosing the tier, and the recent-projects list
// (settings/install_settings.h and settings/recent_projects.h own the files and their locks).
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// storloom_install_read: {server?, tier}.
std::expected<json::Value, CommandError> install_read_command(CommandContext& context);
// storloom_install_choose {tier, server?}: {server?, tier} as written.
std::expected<json::Value, CommandError> install_choose_command(CommandContext& context);

// storloom_recent_projects: the refreshed list, each entry's keys in the file's order.
std::expected<json::Value, CommandError> recent_projects_command(CommandContext& context);
// storloom_forget_recent_project {path}: null.
std::expected<json::Value, CommandError> forget_recent_project_command(CommandContext& context);

}  // namespace storloom::commands
