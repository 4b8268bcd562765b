// Flushes of many files at once, for a writer that must have all of them on the device before it
// goes on (the versions store before a line names its objects, a restore's files before it
// answers).
//
// One flush waits for the device; flushes issued together are served together (the file system
// and the disk group them), so a thousand flushes of files already written, on a few threads,
// take about what one file-system-wide flush does, without waiting for other programs' writes. A
// FlushQueue runs the tasks handed to it on threads of its own, started once kThreadsFrom tasks
// have been handed; a queue handed fewer runs them on the caller's thread, in order, when it
// finishes. At most kWaiting tasks wait at once: add() blocks while that many do.
//
// Thread safety: add() and finish() from one thread, the owner's; the tasks run on any thread
// and must not touch the queue. The destructor runs what is left and joins the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace storloom::fs {

class FlushQueue {
 public:
  // One piece of work; its error is the queue's first failure when no other came first.
  using Task = std::function<std::error_code()>;

  inline static constexpr std::size_t kThreads = 16;
  inline static constexpr std::size_t kThreadsFrom = 8;
  inline static constexpr std::size_t kWaiting = 256;

  FlushQueue() = default;
  ~FlushQueue();
  FlushQueue(const FlushQueue&) = delete;
  FlushQueue& operator=(const FlushQueue&) = delete;

  void add(Task task);
  // Waits until every task handed so far has run; answers the first failure of any task run since
  // the previous finish (none: the empty code).
  std::error_code finish();

 private:
  void work();
  void start_threads();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Task> tasks_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::error_code failure_;
  std::vector<std::thread> threads_;
};

}  // namespace storloom::fs
