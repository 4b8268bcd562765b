// The folder watcher of an open project: the debouncer (its thread and stop flag) with the
// recursive platform watcher of the root inside it.
//
// Owned by the project session. Dropping it raises the debouncer's stop flag and joins its thread
// (after any batch under way), then drops the platform watcher, which ends its thread and its
// events. Settled events not yet handed over are lost; the next open's catch-up covers them.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "error/command_error.h"
#include "platform/watch/debouncer.h"
#include "platform/watch/file_events.h"
#include "platform/watch/inotify_watcher.h"
#include "watcher/handle_events.h"

namespace storloom::watcher {

inline constexpr const char* kCannotStartWatching =
    "StorLoom cannot watch this project folder for changes on this computer.";
inline constexpr const char* kCannotWatchFolder = "StorLoom cannot watch this project folder.";

struct WatcherOptions {
  platform::watch::WatchTiming timing;
  platform::watch::WatcherSeams seams;
};

// "internal" with the message and "cause" set to the watcher's error text.
CommandError watch_error(std::string message, std::string_view cause);

class FolderWatcher {
 public:
  // Starts the debouncer over `handler`, then watches `root` recursively (".storloom" left out).
  // A debouncer or platform watcher that cannot start answers kCannotStartWatching; a root that
  // cannot be watched, or watches running out, kCannotWatchFolder.
  static std::expected<std::unique_ptr<FolderWatcher>, CommandError> start(
      const std::filesystem::path& root, platform::watch::Debouncer::Handler handler,
      WatcherOptions options = {});
  // The same with handle_events over `context`.
  static std::expected<std::unique_ptr<FolderWatcher>, CommandError> start_for_project(
      HandlerContext context, WatcherOptions options = {});

  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Test seam: acts as if the kernel's event queue had overflowed.
  void force_overflow();

 private:
  FolderWatcher() = default;

  std::unique_ptr<platform::watch::Debouncer> debouncer_;
  std::unique_ptr<platform::watch::InotifyWatcher> platform_;
};

}  // namespace storloom::watcher
