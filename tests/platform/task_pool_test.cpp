#include "platform/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace storloom::platform {
namespace {

// A task that waits for another task must not hold it up: with a fixed-size pool the waiting
// tasks would fill every thread and the releasing task would never run.
TEST(TaskPool, WaitingTasksNeverStarveTheTaskThatReleasesThem) {
  TaskPool pool;
  constexpr int kWaiters = 64;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < kWaiters; ++i) {
    pool.spawn([gate, &done] {
      gate.wait();
      ++done;
    });
  }
  pool.spawn([&release] { release.set_value(); });
  pool.wait_idle();
  EXPECT_EQ(done.load(), kWaiters);
}

TEST(TaskPool, ATaskThatThrowsDoesNotStopTheOthers) {
  TaskPool pool;
  std::atomic<int> ran{0};
  pool.spawn([] { throw std::runtime_error("boom"); });
  pool.spawn([&ran] { ++ran; });
  pool.wait_idle();
  EXPECT_EQ(ran.load(), 1);
}

// A task may drop the last owner of the pool (a command holding the application handle).
TEST(TaskPool, DestroyedFromItsOwnTask) {
  auto pool = std::make_shared<TaskPool>();
  std::promise<void> finished;
  auto future = finished.get_future();
  TaskPool* raw = pool.get();
  raw->spawn([owned = std::move(pool), &finished]() mutable {
    owned.reset();
    finished.set_value();
  });
  future.wait();
}

}  // namespace
}  // namespace storloom::platform
