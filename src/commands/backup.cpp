/*
 * Turns the window's arguments into calls on the backup functions and shapes what they return as
 * JSON. A run is started and its status read in two steps, so the run command answers with the
 * status just after the start and the window asks again for later progress.
 */
#include "commands/backup.h"

#include <utility>

#include "backup/backup.h"
#include "backup/drives.h"
#include "framework/command_context.h"
#include "text/utf8.h"

namespace storloom::commands {

std::expected<json::Value, CommandError> backup_locations_command(framework::CommandContext&) {
  json::Value list = json::Value::array();
  for (const backup::Drive& drive : backup::find_drives()) {
    json::Value item{{"provider", backup::provider_id(drive.provider)},
                     {"root", text::utf8_lossy(drive.root.native())}};
    // The key is left out, not set to null, for a drive without an account.
    if (drive.account) item["account"] = *drive.account;
    list.push_back(std::move(item));
  }
  return json::Value{{"locations", std::move(list)}};
}

std::expected<json::Value, CommandError> backup_choose_folder_command(
    framework::CommandContext& context) {
  return std::unexpected(backup::phone_folder_refusal(context.app()));
}

std::expected<json::Value, CommandError> backup_run_command(framework::CommandContext& context) {
  // A refused start returns its own error, and no status is read.
  if (auto started = backup::start_backup(context.app_handle()); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return backup::backup_status(context.app());
}

std::expected<json::Value, CommandError> backup_status_command(framework::CommandContext& context) {
  return backup::backup_status(context.app());
}

std::expected<json::Value, CommandError> backup_choose_command(framework::CommandContext& context) {
  backup::DestinationChoice choice;
  choice.follow_default = context.optional_boolean("followDefault").value_or(false);
  choice.provider = context.optional_text("provider");
  choice.root = context.optional_text("root");
  // An empty optional never equals a text, so a missing scope gives false, as does any text other
  // than exactly "default".
  choice.install_default = context.optional_text("scope") == "default";
  return backup::choose_destination(context.app_handle(), choice);
}

}  // namespace storloom::commands
