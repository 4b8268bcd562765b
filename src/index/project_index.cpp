/*
 * Shares one database connection between threads, repeats writes that met a busy database, and
 * lets closing cut their pauses short. The count kept by lock() is what let_waiters_in polls.
 */
#include "index/project_index.h"

#include <algorithm>
#include <optional>
#include <thread>

namespace storloom::index {

std::expected<ProjectIndex::Guard, CommandError> ProjectIndex::lock() {
  waiting_.fetch_add(1);
  auto guard = database_.lock();
  waiting_.fetch_sub(1);
  if (!guard) return std::unexpected(CommandError(ErrorKind::kInternal, kIndexPoisoned));
  return std::move(*guard);
}

std::expected<void, CommandError> ProjectIndex::write(const WriteWork& work) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> give_up;
  for (;;) {
    std::expected<void, CommandError> done;
    {
      auto guard = lock();
      if (!guard) return std::unexpected(std::move(guard.error()));
      Database& db = **guard;
      // The count is compared after the run: a failure that did not raise it is not a busy one and
      // is returned without a retry.
      const std::uint64_t busy = db.busy_failures();
      {
        NoBusyWait no_wait(db);
        done = work(db);
      }
      if (done || db.busy_failures() == busy) return done;
      if (!give_up) give_up = Clock::now() + std::chrono::milliseconds(db.busy_timeout_ms());
    }
    // Rounded up so that a last fraction of a millisecond still counts as time left; with 7 ms
    // left the pause is 7 ms, not kBusyStep.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*give_up - Clock::now());
    if (left <= std::chrono::milliseconds::zero() ||
        wait_unless_closing(std::min(kBusyStep, left))) {
      return done;
    }
  }
}

void ProjectIndex::mark_closing() {
  {
    std::lock_guard lock(closing_mutex_);
    closing_.store(true);
  }
  closing_raised_.notify_all();
}

bool ProjectIndex::wait_unless_closing(std::chrono::milliseconds pause) const {
  std::unique_lock lock(closing_mutex_);
  // The predicate is tested before sleeping and after each wake, so a spurious wake does not end
  // the pause.
  return closing_raised_.wait_for(lock, pause, [this] { return closing_.load(); });
}

void ProjectIndex::let_waiters_in() const {
  const auto give_up = std::chrono::steady_clock::now() + kMostStepAside;
  while (waiting_.load() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

}  // namespace storloom::index
