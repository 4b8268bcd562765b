// The backup commands: the drives found, the status, a run now and the choice of a destination.
// They run on the App's task pool (see backup/backup.h for the runs' own threads and locks).
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// storloom_backup_locations: {locations: [{provider, root, account?}]}.
std::expected<json::Value, CommandError> backup_locations_command(CommandContext& context);
// storloom_backup_choose_folder: always refused on this computer.
std::expected<json::Value, CommandError> backup_choose_folder_command(CommandContext& context);
// storloom_backup_run: starts a run; the status.
std::expected<json::Value, CommandError> backup_run_command(CommandContext& context);
// storloom_backup_status: the status.
std::expected<json::Value, CommandError> backup_status_command(CommandContext& context);
// storloom_backup_choose {followDefault?, provider?, root?, scope?}: the status after the choice.
std::expected<json::Value, CommandError> backup_choose_command(CommandContext& context);

}  // namespace storloom::commands
