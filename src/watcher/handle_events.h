// The folder watcher's handler: re-reads every changed project JSON file into the index (or
// forgets it when it is gone) and tells the window which units changed
// ("storloom://project-changed") and that the index moved ("storloom://index-updated").
//
// Runs on the debouncer's thread, one batch at a time. It takes neither the AppState lock nor the
// process-wide write lock: each file is one transaction under the index lock, taken inside the
// IndexOps calls, so it interleaves with the catch-up pass and with commands at file boundaries.
// Sending an event posts it and never waits for the window.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "error/command_error.h"
#include "framework/app.h"
#include "platform/watch/file_events.h"

namespace storloom::watcher {

// What the handler does to the project's index. Each call locks the index for itself.
struct IndexOps {
  // Reads one project-relative file into the index in one transaction.
  std::function<std::expected<void, CommandError>(std::string_view relative)> update_file;
  // Takes one file's rows and its `files` row out in one transaction.
  std::function<std::expected<void, CommandError>(std::string_view relative)> forget_file;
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
//   `files` rows below it; each project JSON file is then re-read, or forgotten when its status
//   cannot be read any more;
// - a re-walk after an overflow: every project JSON file found whose revision differs from its
//   `files` row (or has none), and every row whose file is gone, are handled the same way.
// Then project-changed is sent when a handled path names a unit, and index-updated when the index
// changed for at least one path. Never throws.
void handle_events(const HandlerContext& context, platform::watch::Batch batch);

}  // namespace storloom::watcher
