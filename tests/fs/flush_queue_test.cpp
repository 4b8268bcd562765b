// The flush queue: every task handed over runs once before finish answers, the first failure is
// answered once, and a few tasks run on the caller's thread in order while many run on others.
#include "fs/flush_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace storloom::fs {
namespace {

TEST(FlushQueue, EveryTaskRunsOnceAndTheFirstFailureIsAnswered) {
  const std::error_code io = std::make_error_code(std::errc::io_error);
  struct Case {
    const char* name;
    std::size_t tasks;
    // The task that fails, if any.
    std::optional<std::size_t> failing;
    // Whether the tasks run on the caller's thread, in order.
    bool inline_in_order;
  };
  for (const Case& test :
       {Case{"one", 1, std::nullopt, true}, Case{"one failing", 1, 0, true},
        Case{"a few, one failing", FlushQueue::kThreadsFrom - 1, 3, true},
        Case{"enough for threads", FlushQueue::kThreadsFrom, std::nullopt, false},
        Case{"more than may wait, one failing", 3 * FlushQueue::kWaiting, 500, false}}) {
    SCOPED_TRACE(test.name);
    FlushQueue queue;
    std::vector<std::atomic<int>> runs(test.tasks);
    std::mutex mutex;
    std::vector<std::size_t> order;
    std::vector<std::thread::id> threads;
    for (std::size_t i = 0; i < test.tasks; ++i) {
      queue.add([&, i] {
        ++runs[i];
        std::lock_guard lock(mutex);
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
        return test.failing == i ? io : std::error_code();
      });
    }
    EXPECT_EQ(queue.finish(), test.failing ? io : std::error_code());
    for (std::size_t i = 0; i < test.tasks; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    const bool on_caller = std::ranges::all_of(
        threads, [](std::thread::id id) { return id == std::this_thread::get_id(); });
    EXPECT_EQ(on_caller, test.inline_in_order);
    if (test.inline_in_order) {
      EXPECT_TRUE(std::ranges::is_sorted(order));
    }
    // The failure was answered; the queue goes on.
    queue.add([] { return std::error_code(); });
    EXPECT_EQ(queue.finish(), std::error_code());
  }
}

// Tasks left when the queue ends still run.
TEST(FlushQueue, TheEndRunsWhatIsLeft) {
  for (std::size_t tasks : {std::size_t{2}, FlushQueue::kWaiting}) {
    std::atomic<std::size_t> ran = 0;
    {
      FlushQueue queue;
      for (std::size_t i = 0; i < tasks; ++i) {
        queue.add([&] {
          ++ran;
          return std::error_code();
        });
      }
    }
    EXPECT_EQ(ran.load(), tasks);
  }
}

}  // namespace
}  // namespace storloom::fs
