#include "index/project_index.h"

#include <thread>

namespace storloom::index {

std::expected<ProjectIndex::Guard, CommandError> ProjectIndex::lock() {
  waiting_.fetch_add(1);
  auto guard = database_.lock();
  waiting_.fetch_sub(1);
  if (!guard) return std::unexpected(CommandError(ErrorKind::kInternal, kIndexPoisoned));
  return std::move(*guard);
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
  return closing_raised_.wait_for(lock, pause, [this] { return closing_.load(); });
}

void ProjectIndex::let_waiters_in() const {
  const auto give_up = std::chrono::steady_clock::now() + kMostStepAside;
  while (waiting_.load() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

}  // namespace storloom::index
