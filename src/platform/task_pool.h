// The shared pool that runs asynchronous commands.
//
// It never starves: a task that waits (on a dialog, a listener, a child program, the network)
// holds only its own thread, because a task that finds no idle worker gets a new thread. Idle
// threads end after `idle_keep`. Nothing limits how many tasks run at once. Thread-safe; `spawn`
// never blocks on a running task. A task that throws is logged and dropped: exceptions never
// leave a pool thread. The destructor lets every queued task run to its end and joins the
// threads; when it runs on one of the pool's own threads (a task dropped the last owner), that
// thread is let go instead of joined.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace storloom::platform {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idle_keep = std::chrono::seconds(30));
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> task);
  // Waits until no task is queued or running. Not from a pool thread.
  void wait_idle();
  // Threads alive at this moment.
  std::size_t thread_count() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace storloom::platform
