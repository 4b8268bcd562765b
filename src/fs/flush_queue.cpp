/*
 * Holds tasks back until the eighth arrives, then lets sixteen threads drain the queue. wake_
 * calls the workers, and idle_ calls the owner when a place is free or all work is done.
 */
#include "fs/flush_queue.h"

#include <utility>

namespace storloom::fs {

FlushQueue::~FlushQueue() {
  (void)finish();
  {
    // Set under the lock, so a worker between its check and its wait cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void FlushQueue::add(Task task) {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return tasks_.size() < kWaiting; });
  tasks_.push_back(std::move(task));
  if (threads_.empty() && tasks_.size() >= kThreadsFrom) {
    lock.unlock();
    start_threads();
    return;
  }
  lock.unlock();
  wake_.notify_one();
}

std::error_code FlushQueue::finish() {
  // Only the owner's thread touches threads_, so no lock is needed, and without workers tasks_ is
  // its own too.
  if (threads_.empty()) {
    // Few tasks: on this thread, in the order given.
    std::deque<Task> tasks = std::exchange(tasks_, {});
    for (Task& task : tasks) {
      std::error_code error = task();
      if (error && !failure_) failure_ = error;
    }
    return std::exchange(failure_, {});
  }
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return tasks_.empty() && running_ == 0; });
  return std::exchange(failure_, {});
}

void FlushQueue::start_threads() {
  for (std::size_t i = 0; i < kThreads; ++i) threads_.emplace_back([this] { work(); });
}

void FlushQueue::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    // Reached with an empty queue only when stopping, so leftover tasks run first.
    if (tasks_.empty()) return;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    idle_.notify_all();
    std::error_code error = task();
    lock.lock();
    --running_;
    if (error && !failure_) failure_ = error;
    if (tasks_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace storloom::fs
