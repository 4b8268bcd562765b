/*
 * Puts earlier contents of project files back: units from a named version, one unit from the
 * latest version, or the files recorded when a restore replaced them. The first two go through
 * restore_units, while the third builds its own list of paths and oids from a record and calls
 * write_restore directly. Each command checks for an open project before it takes the write lock,
 * then keeps the guard to its return, so no other holder of that lock can change the store between
 * its reads and its writes.
 */
#include "commands/version_restore.h"

#include <string>
#include <utility>
#include <vector>

#include "framework/command_context.h"
#include "paths/units.h"
#include "state/app_state.h"
#include "state/write_lock.h"
#include "versions/journal.h"
#include "versions/operations.h"

namespace storloom::commands {
namespace {

namespace stdfs = std::filesystem;
using json::Value;

CommandError nothing_published_error() {
  return CommandError::unavailable("vcs.restore",
                                   "Nothing has been published in this project yet, so there is "
                                   "no published version to go back to.");
}

CommandError no_kept_record_error() {
  return CommandError(ErrorKind::kNotFound, "StorLoom has no copy of what that restore replaced.")
      .with_detail("subject", Value{{"description", "what a restore replaced"}, {"kind", "other"}});
}

}  // namespace

std::expected<Value, CommandError> restore_command(framework::CommandContext& context) {
  auto project = state::require_project(context.state<state::AppState>("state"));
  if (!project) return std::unexpected(std::move(project.error()));
  auto held = state::hold_write_lock();
  auto outcome = versions::operations::restore_units(project->root, project->root / "versions",
                                                     context.text("versionId"),
                                                     context.optional_list("units"));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return outcome->to_value();
}

std::expected<Value, CommandError> revert_unit_command(framework::CommandContext& context) {
  const Value& unit = context.json("unit");
  auto project = state::require_project(context.state<state::AppState>("state"));
  if (!project) return std::unexpected(std::move(project.error()));
  auto held = state::hold_write_lock();
  // Checked before the store is read, so a unit that maps to no path is refused as unknown even
  // when nothing has been published.
  if (!paths::path_for_unit(unit)) return std::unexpected(versions::unknown_part_error());
  const stdfs::path versions = project->root / "versions";
  auto latest = versions::latest_entry(versions);
  if (!latest) return std::unexpected(std::move(latest.error()));
  // There are two layers here: a failed latest_entry is a read error, while a successful but empty
  // one means that no version exists yet.
  if (!*latest) return std::unexpected(nothing_published_error());
  // Reverting is a restore of a single unit to the latest version's id.
  auto outcome = versions::operations::restore_units(project->root, versions, (*latest)->id,
                                                     std::vector<Value>{unit});
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return Value();
}

std::expected<Value, CommandError> bring_back_command(framework::CommandContext& context) {
  const std::int64_t position = context.number("position");
  auto project = state::require_project(context.state<state::AppState>("state"));
  if (!project) return std::unexpected(std::move(project.error()));
  auto held = state::hold_write_lock();
  const stdfs::path versions = project->root / "versions";
  auto records = versions::read_restores(versions);
  if (!records) return std::unexpected(std::move(records.error()));
  // With three records, positions 0 to 2 pass, while 3 and -1 get the not-found answer. An empty
  // list refuses every position.
  if (position < 0 || static_cast<std::uint64_t>(position) >= records->size()) {
    return std::unexpected(no_kept_record_error());
  }

  // This refers into records, which therefore must stay unchanged until the loop is done; the
  // later read goes into a separate variable.
  const versions::BeforeRestore& record = (*records)[static_cast<std::size_t>(position)];
  std::vector<versions::operations::Target> targets;
  // Filled in step with targets: the targets drive the write, and these paths are turned back into
  // units for the answer.
  std::vector<std::string> files;
  for (const versions::FileChange& file : record.files) {
    targets.push_back(versions::operations::Target{file.path, file.oid});
    files.push_back(file.path);
  }
  if (auto written =
          versions::operations::write_restore(project->root, versions, targets, "before-restore");
      !written) {
    return std::unexpected(std::move(written.error()));
  }

  // Read again because the list from before the write may be out of date by now.
  auto after = versions::read_restores(versions);
  if (!after) return std::unexpected(std::move(after.error()));
  // The last index of the fresh list, so four records give 3. The empty case is handled apart
  // because 0 - 1 would wrap around in an unsigned size.
  const std::size_t kept = after->empty() ? 0 : after->size() - 1;
  return Value{{"kept", kept}, {"restored", paths::units_for_paths(files)}};
}

}  // namespace storloom::commands
