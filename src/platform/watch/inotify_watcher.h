// A recursive inotify watcher of one folder tree. It runs its own thread ("storloom-watch"),
// reads the kernel's events and reports each touched path to a ChangeSink.
//
// inotify reports a folder's own entries only, so the tree is kept by hand:
// - a folder created or moved in is watched and walked, and every file below it reported (one
//   already gone again when it is reached is left out, without a failure);
// - a folder that leaves (moved away, deleted) is reported with `folder_left`, and the watches of
//   its whole subtree are removed, so events from its new place are never mapped to old paths;
// - after a queue overflow the failure is reported, the tree walked again (stale watches dropped,
//   missing ones added) and every file found reported as one re-walk.
// Watches never follow symbolic links (IN_DONT_FOLLOW), walks never enter them, and the folders
// named in `excluded` at the top of the tree are never watched.
//
// Thread safety: watch_tree and force_overflow may be called from any thread; the watch table is
// kept under one lock, which is never held while calling anything but the sink. The sink must
// outlive the watcher. The destructor wakes the thread, joins it and closes the descriptors.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/watch/file_events.h"

namespace storloom::platform::watch {

// Fault seams for tests; the defaults are the system calls.
struct WatcherSeams {
  // Stands in for inotify_add_watch: a watch descriptor, or -1 with errno set.
  std::function<int(int fd, const std::filesystem::path& folder, std::uint32_t mask)> add_watch;
};

// Why a tree could not be watched.
struct WatchFailure {
  // The display text: what failed, and the system's reason.
  std::string text;
  // The limit of watches ran out (ENOSPC, ENOMEM); the text then names the limit.
  bool out_of_watches = false;
};

class InotifyWatcher {
 public:
  // Makes the inotify instance and starts the thread.
  static std::expected<std::unique_ptr<InotifyWatcher>, WatchFailure> start(
      ChangeSink& sink, std::set<std::string> excluded = {}, WatcherSeams seams = {});
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Watches `root` and every folder below it. Fails when the root cannot be watched or the
  // watches run out; a subfolder that cannot be read is reported to the sink as a failure
  // instead, and one that vanished meanwhile is left out silently. Called once.
  std::expected<void, WatchFailure> watch_tree(const std::filesystem::path& root);

  // Test seam: the thread acts as if the kernel had reported a queue overflow.
  void force_overflow();

  // How many folders are watched now (for tests of the watch table).
  std::size_t watched_folders() const;
  // Whether `folder` is watched under that path now.
  bool is_watched(const std::filesystem::path& folder) const;

 private:
  InotifyWatcher(ChangeSink& sink, std::set<std::string> excluded, WatcherSeams seams, int fd,
                 int wake_fd);

  struct Watched {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
  };
  // What one walk found and what went wrong in it.
  struct Walk {
    std::vector<std::filesystem::path> files;
    std::vector<WatchFailure> failures;
    bool out_of_watches = false;
  };

  void run();
  void handle_buffer(const char* data, std::size_t length);
  void handle_overflow();
  // Adds the watch for `folder` and walks below it. With the lock held.
  void walk(const std::filesystem::path& folder, Walk& walk);
  // Watches `folder`; false (with a failure noted) when it cannot be watched.
  bool add_one(const std::filesystem::path& folder, Walk& walk);
  // Whether `error` only says that `folder`, below the root, is gone: no failure, nothing to do.
  bool gone_below_root(const std::filesystem::path& folder, int error) const;
  // Removes the watches of `folder` and everything below it. With the lock held.
  void forget_subtree(const std::string& folder);
  // Drops watches whose path no longer leads to the watched folder. With the lock held.
  void drop_stale();
  void forget_watch(int wd);
  bool is_excluded(const std::filesystem::path& folder) const;
  void report(Walk& walk);

  ChangeSink& sink_;
  const std::set<std::string> excluded_;
  const WatcherSeams seams_;
  const int fd_;
  const int wake_fd_;
  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::unordered_map<int, Watched> by_wd_;
  std::map<std::string, int> by_path_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> overflow_requested_{false};
  std::thread thread_;
};

}  // namespace storloom::platform::watch
