/*
 * Serves the studio's requests over project files, with the work itself done by the studio module.
 * The reading commands take their arguments from the request and run inside AppState's project
 * access, which supplies the root or fails when it cannot. Apply needs the whole session, because
 * it changes the index along with the files, and it announces the result by events afterwards.
 * Clone is handed the app and the request's fields instead of an open project.
 */
#include "commands/studio_files.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "framework/app.h"
#include "framework/command_context.h"
#include "fs/clock.h"
#include "state/app_state.h"
#include "state/write_lock.h"
#include "studio/apply.h"
#include "studio/changes.h"
#include "studio/clone.h"
#include "studio/record.h"

namespace storloom::commands {
namespace stdfs = std::filesystem;

std::expected<json::Value, CommandError> studio_read_command(framework::CommandContext& context) {
  return state::with_open_project(
      context.state<state::AppState>("state"),
      [](const stdfs::path& root) -> std::expected<json::Value, CommandError> {
        auto record = studio::read_record(root);
        if (!record) return std::unexpected(std::move(record.error()));
        // Two layers are unwrapped here: the expected says whether reading worked, the optional
        // inside whether a record exists. The double dereference below is valid only after both
        // tests.
        if (!*record) return json::Value(nullptr);
        return studio::record_value(**record);
      });
}

std::expected<json::Value, CommandError> studio_changes_command(
    framework::CommandContext& context) {
  // Stays optional, so that local_changes can tell a request without paths from one with an empty
  // list.
  const std::optional<std::vector<std::string>> paths = context.optional_text_list("paths");
  return state::with_open_project(
      context.state<state::AppState>("state"),
      [&](const stdfs::path& root) { return studio::local_changes(root, paths); });
}

std::expected<json::Value, CommandError> studio_read_files_command(
    framework::CommandContext& context) {
  const std::vector<std::string>& paths = context.text_list("paths");
  return state::with_open_project(
      context.state<state::AppState>("state"),
      [&](const stdfs::path& root) { return studio::read_files(root, paths); });
}

std::expected<json::Value, CommandError> studio_apply_command(framework::CommandContext& context) {
  // A list left out counts as empty, so a request with just "forget" runs with nothing to write,
  // remove or agree. The request is read before either lock is taken.
  const studio::ApplyRequest request{
      context.optional_list("write").value_or(std::vector<json::Value>{}),
      context.optional_list("remove").value_or(std::vector<json::Value>{}),
      context.optional_list("agree").value_or(std::vector<json::Value>{}),
      context.optional_text_list("forget").value_or(std::vector<std::string>{})};
  // Declared outside the block so that the outcome outlives the locks, which are released at its
  // closing brace.
  std::expected<studio::Applied, CommandError> applied;
  {
    // Write lock first, then the project lock: a save that holds the write lock never waits on
    // AppState or the main loop, so waiting for it here on the main thread cannot deadlock.
    auto held = state::hold_write_lock();
    applied = state::with_open_session(
        context.state<state::AppState>("state"),
        [&](state::ProjectSession& session) -> std::expected<studio::Applied, CommandError> {
          return studio::apply_changes(session.root(), *session.index(), request);
        });
  }
  if (!applied) return std::unexpected(std::move(applied.error()));
  // Read once, so that both events of one apply carry the same time.
  const std::int64_t at = fs::now_millis();
  // A window that is gone or an event refused changes nothing that was done.
  if (!applied->units.empty()) {
    (void)framework::emit_event(context.app(), "storloom://project-changed",
                                json::Value{{"at", at}, {"units", json::Value(applied->units)}});
  }
  // Independent of the event above: an apply with no units but a changed index sends this one
  // alone.
  if (applied->index_changed) {
    (void)framework::emit_event(context.app(), "storloom://index-updated", json::Value{{"at", at}});
  }
  // Moved last, after the events have read the other members; a member is not moved implicitly on
  // return.
  return std::move(applied->answer);
}

std::expected<json::Value, CommandError> studio_clone_command(framework::CommandContext& context) {
  // The braced values fill the request by position: the two neighbouring texts, if swapped, would
  // still compile.
  return studio::clone_project(context.app(), {context.text("server"), context.text("projectId"),
                                               context.list("files"), context.list("agree")});
}

}  // namespace storloom::commands
