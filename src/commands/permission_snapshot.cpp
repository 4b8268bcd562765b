/*
 * Reads and writes the permission snapshot through the open project's store, and answers refresh
 * and revalidate without it. Those two first ask team_refusal whether this install has to turn the
 * request down, then enter the project lock and give either that refusal or the local answer.
 */
#include "commands/permission_snapshot.h"

#include <optional>
#include <utility>
#include <vector>

#include "commands/open_project_lock.h"
#include "commands/permission_recheck.h"
#include "durable/snapshot.h"
#include "framework/command_context.h"
#include "settings/install_settings.h"
#include "state/app_state.h"

namespace storloom::commands {
namespace {

// What a team install answers in place of the studio: none for an install that is not a team
// install. The settings and the flag are read here, before the project lock, so a change of
// either while the command runs is not seen.
std::optional<CommandError> team_refusal(framework::CommandContext& context,
                                         const char* offline_message, const char* sign_in_message) {
  // An install that is not a team install returns here, so its connection flag has no say.
  if (!settings::read_settings(context.app()).is_team()) return std::nullopt;
  // The flag only chooses which refusal a team install gets: without a connection the offline
  // message, with one the request to sign in. Neither case lets the command go through.
  if (!context.state<state::AppState>("state").connected.load()) {
    return CommandError(ErrorKind::kOffline, offline_message);
  }
  return CommandError::unavailable("permissions.authority", sign_in_message);
}

}  // namespace

std::expected<json::Value, CommandError> permission_snapshot_read_command(
    framework::CommandContext& context) {
  return with_store(context, [](durable::Store& store) { return durable::read_snapshot(store); });
}

std::expected<json::Value, CommandError> permission_snapshot_write_command(
    framework::CommandContext& context) {
  const json::Value& snapshot = context.json("snapshot");
  return with_store(context, [&](durable::Store& store) {
    return null_or_error(durable::write_snapshot(store, snapshot));
  });
}

std::expected<json::Value, CommandError> permission_snapshot_refresh_command(
    framework::CommandContext& context) {
  std::optional<CommandError> refusal =
      team_refusal(context, "StorLoom cannot refresh your permissions while you are offline.",
                   "Sign in to your studio’s StorLoom to update your permissions. Until then "
                   "StorLoom is using the ones it saved.");
  // The refusal is worked out beforehand but handed over only inside the lock, so with no project
  // open the caller gets the missing project's error, even on a team install that is offline.
  return with_open_project(context,
                           [&](state::ProjectSession&) -> std::expected<json::Value, CommandError> {
                             // Moving out of the captured refusal is fine because the work runs at
                             // most once.
                             if (refusal) return std::unexpected(std::move(*refusal));
                             return json::Value(nullptr);
                           });
}

std::expected<json::Value, CommandError> permissions_revalidate_command(
    framework::CommandContext& context) {
  const std::vector<json::Value>& entries = context.list("entries");
  std::optional<CommandError> refusal =
      team_refusal(context, "StorLoom cannot check your permissions while you are offline.",
                   "Sign in to your studio’s StorLoom to check your changes against it. Until "
                   "then StorLoom has kept them waiting.");
  return with_open_project(context,
                           [&](state::ProjectSession&) -> std::expected<json::Value, CommandError> {
                             // The refusal comes before the entries are looked at, so a team
                             // install answers it even for malformed entries. Elsewhere an empty
                             // list gives an empty array.
                             if (refusal) return std::unexpected(std::move(*refusal));
                             return capability_results(entries);
                           });
}

}  // namespace storloom::commands
