#include "commands/version_publish.h"

#include "backup/backup.h"
#include "commands/shell_commands.h"
#include "framework/command_context.h"
#include "saves/publish.h"
#include "state/app_state.h"

namespace storloom::commands {

std::expected<json::Value, CommandError> status_command(framework::CommandContext& context) {
  return saves::status(context.state<state::AppState>("state"));
}

std::expected<json::Value, CommandError> publish_command(framework::CommandContext& context) {
  auto published = saves::publish(context.state<state::AppState>("state"), context.list("units"),
                                  context.text("description"), actor());
  // After the write lock is released; a refused start is no failure of the publish.
  if (published) (void)backup::start_backup(context.app_handle());
  return published;
}

}  // namespace storloom::commands
