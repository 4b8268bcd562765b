// Putting project files back from the versions store: the one writer that restore, revert and
// bring back share, and the choice of what a restore of units writes.
//
// Every write goes through write_restore, which first records what it is about to replace as one
// BeforeRestore line of restores.jsonl (so every restore can be brought back), then replaces the
// files, several at once (fs::FlushQueue; a file named twice is written once, with its last
// content). What a failure or a crash leaves behind:
//   1. Before the first file is touched, every object the write needs has been read and checked,
//      the current content of every target is stored as an object, and the record naming those
//      objects is on the device. A failure up to there changes no project file.
//   2. Each file is replaced whole (paths::write_project_file, beneath the root, its content
//      flushed before the rename) or removed, so a kill at any moment leaves every target with
//      its old bytes or its new ones, and the record brings all of them back. Each folder written
//      in is flushed once after the last file, before write_restore answers.
//   3. When a write fails, no further one starts, every target already written gets its previous
//      content back, and the record stays.
// Targets never reach the project's hidden folder or the store itself: a record anyone can edit
// must not overwrite the journal, an object or the state database.
//
// Callers hold state::WRITE_LOCK and no other lock. Nothing here updates the index: the
// folder watcher reads the written and removed files.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"
#include "fs/atomic_file.h"
#include "json/json.h"

namespace storloom::versions {

// With bytes: the whole new content of `path` (resolved below `root`), never under the revision
// token of the file it replaces, written beneath the root without following a link and flushed
// before its rename (paths::write_project_file). Without: the file is removed beneath the root
// without following a link (paths::remove_project_file); a file that is not there counts as
// removed. Either way the file's folder is added to `folders`, which the caller flushes after its
// last file.
std::expected<void, CommandError> put_or_remove_file(const std::filesystem::path& root,
                                                     const std::filesystem::path& path,
                                                     const std::optional<std::string>& bytes,
                                                     fs::FolderFlushes& folders);

// "invalid" with "StorLoom does not know that part of a project." and no issues: a value that
// names no project file where a unit was expected.
CommandError unknown_part_error();

}  // namespace storloom::versions

namespace storloom::versions::operations {

// One file to put back: a project-relative path and the oid of its content (none: remove it).
struct Target {
  std::string path;
  std::optional<std::string> oid;
};

struct RestoreOutcome {
  // Units whose files were written or removed.
  std::vector<json::Value> restored;
  // {failure, unit} for each unit that names no project file.
  std::vector<json::Value> refused;
  // Units whose file already held the version's content, or that exist neither there nor now.
  std::vector<json::Value> unchanged;

  // {refused, restored, unchanged}.
  json::Value to_value() const;
};

// Puts the chosen units (every unit of the version when none are given) back to the version.
// Files added since that version are only removed when their units are named.
std::expected<RestoreOutcome, CommandError> restore_units(
    const std::filesystem::path& root, const std::filesystem::path& versions,
    std::string_view version_id, const std::optional<std::vector<json::Value>>& units);

// Records what the targets hold now (BeforeRestore with `from`), then writes them in order. An
// empty list does nothing.
std::expected<void, CommandError> write_restore(const std::filesystem::path& root,
                                                const std::filesystem::path& versions,
                                                const std::vector<Target>& targets,
                                                std::string_view from);

}  // namespace storloom::versions::operations
