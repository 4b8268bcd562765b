// The folder watcher's handler: re-reads every changed project JSON file into the index (or
// forgets it when it is gone) and tells the window which units changed
// ("storloom://project-changed") and that the index moved ("storloom://index-updated").
//
// Runs on the debouncer's thread, one batch at a time. It takes neither the AppState lock nor the
// process-wide write lock. The batch's files go to the index in chunks, each chunk one
// transaction under the index lock, taken inside IndexOps::update_files and let go between
// chunks, so the handler interleaves with the catch-up pass and with commands at chunk
// boundaries. Inside a chunk each file's rows still change all together or not at all, as if it
// were a transaction of its own, and a file that fails costs no other file (the batch ingest
// reads the chunk again with a savepoint per file when one fails). A save of the window waits
// for one chunk at most (watcher_bench prints the longest wait for the index lock in a burst).
// Sending an event posts it and never waits for the window.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"
#include "framework/app.h"
#include "platform/watch/file_events.h"

namespace storloom::watcher {

// What update_files did with its paths.
struct FileUpdates {
  // One entry per path handled, in order: none when done, else the failure that kept it out,
  // its own or `failure`. Shorter than the paths when the project began closing before the rest
  // were reached.
  std::vector<std::optional<CommandError>> files;
  // The index's own failure (the database busy, full, damaged, ...) that kept some of the paths
  // out after every attempt: the last such, or none.
  std::optional<CommandError> failure;
};

// What the handler does to the project's index. Each call locks the index for itself.
struct IndexOps {
  // Reads each project-relative file into the index, or takes its rows and its `files` row out
  // when its status cannot be read (following links) any more; each file all or nothing. Work
  // that fails as a whole is tried again, after a pause, before it is given up (index::ingest::
  // attempt_again); the project's closing ends the pause at once.
  std::function<FileUpdates(std::span<const std::string> relatives)> update_files;
  // The `files` rows (path to revision) at or below a project-relative folder; "" means all.
  std::function<std::expected<std::map<std::string, std::string>, CommandError>(
      std::string_view folder)>
      recorded_files;
};

struct HandlerContext {
  // Outlives every project session (the shell makes it before the window and drops it last).
  framework::App* app = nullptr;
  std::filesystem::path root;
  IndexOps index;
};

// Handles one settled batch:
// - failures are logged, one line each, and nothing else is done;
// - events: every path is made project-relative; a folder that left the project stands for the
//   `files` rows below it; the project JSON files, each once in the order first named, are then
//   re-read, or forgotten when their status cannot be read any more;
// - a re-walk after an overflow: every project JSON file found whose revision differs from its
//   `files` row (or has none), and every row whose file is gone, are handled the same way.
// Then, after the batch's last path, project-changed is sent when a handled path names a unit
// (each unit once, in first-seen order), and index-updated {at} when the index changed for at
// least one path, or {at, error} with the failure's wire object (CommandError::to_value) when
// the index itself failed (FileUpdates::failure). A path that could not be handled is logged.
// Never throws.
void handle_events(const HandlerContext& context, platform::watch::Batch batch);

}  // namespace storloom::watcher
