/*
 * Runs each task on an idle worker or, when too few are idle, on a new thread. Workers loop over a
 * shared queue, leave after an idle period and put their own thread object on a list that the next
 * spawn or the destructor joins. The state belongs to a shared pointer that each worker also
 * holds, so a detached worker can finish after the pool is gone.
 */
#include "platform/task_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

namespace storloom::platform {

struct TaskPool::Shared {
  explicit Shared(std::chrono::milliseconds keep) : idle_keep(keep) {}

  const std::chrono::milliseconds idle_keep;
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable idle;
  std::deque<std::function<void()>> queue;
  // Lists, because a worker keeps an iterator to its own entry, which must survive changes to the
  // other entries.
  std::list<std::thread> threads;   // live workers
  std::list<std::thread> finished;  // workers that ended and wait to be joined
  std::size_t idle_workers = 0;
  std::size_t running = 0;
  bool stopping = false;
};

namespace {

thread_local TaskPool::Shared* current_pool = nullptr;

void join_all(std::list<std::thread>& threads) {
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

void work(std::shared_ptr<TaskPool::Shared> shared, std::list<std::thread>::iterator self) {
  current_pool = shared.get();
  std::unique_lock lock(shared->mutex);
  for (;;) {
    if (shared->queue.empty()) {
      ++shared->idle_workers;
      bool woke = shared->work_ready.wait_for(
          lock, shared->idle_keep, [&] { return !shared->queue.empty() || shared->stopping; });
      --shared->idle_workers;
      if (shared->queue.empty()) {
        if (shared->stopping || !woke) break;
        continue;
      }
    }
    std::function<void()> task = std::move(shared->queue.front());
    shared->queue.pop_front();
    // Raised under the same lock as the removal from the queue, so a waiter never sees the pool
    // idle while a task is in hand.
    ++shared->running;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      spdlog::error("storloom: a pool task failed: {}", e.what());
    } catch (...) {
      spdlog::error("storloom: a pool task failed");
    }
    // Destroys the captures without the lock and while the task still counts as running: they may
    // call spawn or even destroy the pool.
    task = nullptr;
    lock.lock();
    --shared->running;
    shared->idle.notify_all();
  }
  // A thread cannot join itself: hand our thread object to whoever joins next.
  if (!shared->stopping) shared->finished.splice(shared->finished.end(), shared->threads, self);
  current_pool = nullptr;
}

}  // namespace

TaskPool::TaskPool(std::chrono::milliseconds idle_keep)
    : shared_(std::make_shared<Shared>(idle_keep)) {}

TaskPool::~TaskPool() {
  // A destructor running inside a task must not wait for that task, so one running task is allowed
  // for.
  std::size_t own = current_pool == shared_.get() ? 1 : 0;
  std::list<std::thread> all;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->work_ready.notify_all();
    shared_->idle.wait(lock, [&] { return shared_->queue.empty() && shared_->running == own; });
    all.splice(all.end(), shared_->threads);
    all.splice(all.end(), shared_->finished);
  }
  // Joined without the lock, which the ending workers still need.
  join_all(all);
}

void TaskPool::spawn(std::function<void()> task) {
  std::list<std::thread> done;
  std::unique_lock lock(shared_->mutex);
  done.swap(shared_->finished);
  shared_->queue.push_back(std::move(task));
  // A notified worker counts as idle until it wakes. With one idle worker and two queued tasks, 1
  // >= 2 fails and a thread is added.
  if (shared_->idle_workers >= shared_->queue.size()) {
    shared_->work_ready.notify_one();
  } else {
    shared_->threads.emplace_back();
    // The new worker first blocks on the mutex held here, so its entry is filled before it can use
    // `self`.
    auto self = std::prev(shared_->threads.end());
    *self = std::thread(work, shared_, self);
  }
  lock.unlock();
  join_all(done);
}

void TaskPool::wait_idle() {
  std::unique_lock lock(shared_->mutex);
  shared_->idle.wait(lock, [&] { return shared_->queue.empty() && shared_->running == 0; });
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads.size();
}

}  // namespace storloom::platform
