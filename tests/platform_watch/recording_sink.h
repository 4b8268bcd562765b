// A ChangeSink that keeps what it is told, and a bounded wait for a condition on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/watch/file_events.h"
#include "support/eventually.h"

namespace storloom::platform::watch {

// GoogleTest finds PrintTo through the argument's namespace, so it has to stand beside PathEvent
// and not in the testing namespace below.
inline void PrintTo(const PathEvent& event, std::ostream* out) {
  *out << event.path << (event.folder_left ? " (folder left)" : "");
}

}  // namespace storloom::platform::watch

namespace storloom::platform::watch::testing {

using storloom::testing::eventually;
using storloom::testing::kPatience;

// Events may come from another thread than the test's: writes go through update(), which locks and
// then wakes the waiters, and reads take the same mutex.
class RecordingSink final : public ChangeSink {
 public:
  struct Seen {
    std::vector<PathEvent> changes;
    std::vector<std::string> failures;
    std::vector<std::vector<std::filesystem::path>> rescans;
  };

  void path_changed(const std::filesystem::path& path, bool folder_left) override {
    update([&](Seen& seen) { seen.changes.push_back(PathEvent{path, folder_left}); });
  }
  void failure(std::string text) override {
    update([&](Seen& seen) { seen.failures.push_back(std::move(text)); });
  }
  void rescanned(std::vector<std::filesystem::path> files) override {
    update([&](Seen& seen) { seen.rescans.push_back(std::move(files)); });
  }

  // Returns a copy made under the lock, so the caller can look through it while more events
  // arrive.
  Seen seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Waits until `done` holds for what was seen; false when patience ran out.
  bool wait_for(const std::function<bool(const Seen&)>& done) const {
    // `done` runs with the mutex held, so it must not call seen() or another method of this sink:
    // the mutex is not recursive.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return done(seen_); });
  }
  // The condition is tested before the first wait, so a change recorded before this call counts
  // too.
  bool saw_change(const std::filesystem::path& path, bool folder_left = false) const {
    return wait_for([&](const Seen& seen) {
      for (const PathEvent& e : seen.changes) {
        if (e.path == path && e.folder_left == folder_left) return true;
      }
      return false;
    });
  }

 private:
  void update(const std::function<void(Seen&)>& change) {
    {
      std::lock_guard lock(mutex_);
      change(seen_);
    }
    // Notifies after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Seen seen_;
};

}  // namespace storloom::platform::watch::testing
