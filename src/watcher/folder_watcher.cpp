/*
 * Builds the watcher in dependency order, the debouncer, then the platform watcher that feeds it,
 * then the recursive watch on the root, and takes it down in a fixed order. A step that fails
 * returns its error at once and leaves the half-built object to the destructor.
 */
#include "watcher/folder_watcher.h"

#include <utility>

namespace storloom::watcher {

CommandError watch_error(std::string message, std::string_view cause) {
  return CommandError(ErrorKind::kInternal, std::move(message))
      .with_detail("cause", json::Value(std::string(cause)));
}

std::expected<std::unique_ptr<FolderWatcher>, CommandError> FolderWatcher::start(
    const std::filesystem::path& root, platform::watch::Debouncer::Handler handler,
    WatcherOptions options) {
  // Owned from the start, so an early return below runs the destructor on whatever has been set;
  // the private constructor rules out make_unique.
  std::unique_ptr<FolderWatcher> watcher(new FolderWatcher());
  auto debouncer = platform::watch::Debouncer::start(options.timing, std::move(handler));
  if (!debouncer) return std::unexpected(watch_error(kCannotStartWatching, debouncer.error()));
  watcher->debouncer_ = std::move(*debouncer);

  auto platform = platform::watch::InotifyWatcher::start(*watcher->debouncer_, {".storloom"},
                                                         std::move(options.seams));
  if (!platform) {
    return std::unexpected(watch_error(kCannotStartWatching, platform.error().text));
  }
  watcher->platform_ = std::move(*platform);

  if (auto watched = watcher->platform_->watch_tree(root); !watched) {
    return std::unexpected(watch_error(kCannotWatchFolder, watched.error().text));
  }
  return watcher;
}

std::expected<std::unique_ptr<FolderWatcher>, CommandError> FolderWatcher::start_for_project(
    HandlerContext context, WatcherOptions options) {
  // Copied before context moves into the lambda: start takes the root by reference, and
  // context.root would be left moved-from.
  std::filesystem::path root = context.root;
  return start(
      root,
      [context = std::move(context)](platform::watch::Batch batch) {
        handle_events(context, std::move(batch));
      },
      std::move(options));
}

FolderWatcher::~FolderWatcher() {
  // Null after a start whose debouncer failed.
  if (debouncer_) debouncer_->stop();
  // The platform watcher reports into the debouncer, so it goes first.
  platform_.reset();
  debouncer_.reset();
}

void FolderWatcher::force_overflow() {
  if (platform_) platform_->force_overflow();
}

}  // namespace storloom::watcher
