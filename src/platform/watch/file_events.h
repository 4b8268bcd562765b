// What the folder watcher hands over: settled paths, failures, and the files found by a re-walk
// after the kernel's event queue overflowed. Plain values; no threads or locks here.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace storloom::platform::watch {

// The debouncer's timing. A path is handed over once no event for it has come for `quiet`;
// settled paths are looked for every `tick`. Tests shorten both.
struct WatchTiming {
  std::chrono::milliseconds quiet{300};
  std::chrono::milliseconds tick{75};
};

// One settled path (absolute). `folder_left` marks a folder that left the watched tree (moved
// out, the old side of a rename, or deleted): it cannot be listed any more, so whoever knows
// what was below it has to say.
struct PathEvent {
  std::filesystem::path path;
  bool folder_left = false;

  friend bool operator==(const PathEvent&, const PathEvent&) = default;
};

// One hand-over. Exactly one of the three kinds.
struct Batch {
  enum class Kind { kFailures, kEvents, kRescan };
  Kind kind = Kind::kEvents;
  // kFailures: one text per failure.
  std::vector<std::string> failures;
  // kEvents: in the order each path's first event arrived.
  std::vector<PathEvent> events;
  // kRescan: every regular file and symbolic link found below the root by the re-walk, absolute.
  std::vector<std::filesystem::path> files;
};

// Where the platform watcher reports. Implementations are called from the watcher's thread and
// must not block for long.
class ChangeSink {
 public:
  virtual ~ChangeSink() = default;
  virtual void path_changed(const std::filesystem::path& path, bool folder_left) = 0;
  virtual void failure(std::string text) = 0;
  virtual void rescanned(std::vector<std::filesystem::path> files) = 0;
};

}  // namespace storloom::platform::watch
