#include "platform/watch/debouncer.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "recording_sink.h"

namespace storloom::platform::watch {
namespace {

using std::chrono::milliseconds;
using testing::kPatience;

// Keeps every batch the debouncer hands over, with the name of the thread it came on.
class Batches {
 public:
  Debouncer::Handler handler() {
    return [this](Batch batch) {
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      std::lock_guard lock(mutex_);
      batches_.push_back(std::move(batch));
      threads_.push_back(name);
      changed_.notify_all();
    };
  }
  bool wait_for_count(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return batches_.size() >= count; });
  }
  std::vector<Batch> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::vector<std::string> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Batch> batches_;
  std::vector<std::string> threads_;
};

constexpr WatchTiming kFast{milliseconds(40), milliseconds(10)};

TEST(Debouncer, FailuresRescansAndSettledPathsComeAsSeparateBatchesInThatOrder) {
  Batches seen;
  auto debouncer = Debouncer::start(kFast, seen.handler());
  ASSERT_TRUE(debouncer.has_value()) << debouncer.error();
  (*debouncer)->failure("first");
  (*debouncer)->failure("second");
  (*debouncer)->rescanned({"/p/a.json", "/p/b.json"});
  (*debouncer)->path_changed("/p/x.json", false);
  (*debouncer)->path_changed("/p/x.json", false);
  (*debouncer)->path_changed("/p/gone", true);
  ASSERT_TRUE(seen.wait_for_count(3));
  (*debouncer)->stop();

  std::vector<Batch> batches = seen.batches();
  ASSERT_GE(batches.size(), 3u);
  EXPECT_EQ(batches[0].kind, Batch::Kind::kFailures);
  EXPECT_EQ(batches[1].kind, Batch::Kind::kRescan);
  EXPECT_EQ(batches[1].files, (std::vector<std::filesystem::path>{"/p/a.json", "/p/b.json"}));
  // The failures may straddle a tick; whatever the split, each is logged once, in order.
  std::vector<std::string> failures;
  std::vector<PathEvent> events;
  for (const Batch& batch : batches) {
    if (batch.kind == Batch::Kind::kFailures) {
      EXPECT_TRUE(batch.events.empty() && batch.files.empty());
      failures.insert(failures.end(), batch.failures.begin(), batch.failures.end());
    }
    if (batch.kind == Batch::Kind::kEvents) {
      EXPECT_TRUE(batch.failures.empty() && batch.files.empty());
      events.insert(events.end(), batch.events.begin(), batch.events.end());
    }
  }
  EXPECT_EQ(failures, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(events, (std::vector<PathEvent>{{"/p/x.json", false}, {"/p/gone", true}}));
  for (const std::string& name : seen.threads()) EXPECT_EQ(name, "storloom-settle");
}

TEST(Debouncer, StopJoinsAndDropsWhatHasNotSettled) {
  Batches seen;
  auto debouncer = Debouncer::start({std::chrono::hours(1), milliseconds(5)}, seen.handler());
  ASSERT_TRUE(debouncer.has_value());
  (*debouncer)->path_changed("/p/a.json", false);
  debouncer->reset();
  EXPECT_TRUE(seen.batches().empty());
}

TEST(Debouncer, HandlerThatThrowsDoesNotEndTheThread) {
  Batches seen;
  auto record = seen.handler();
  std::atomic<bool> thrown{false};
  auto debouncer = Debouncer::start(kFast, [&](Batch batch) {
    if (!thrown.exchange(true)) {
      throw std::runtime_error("boom");
    }
    record(std::move(batch));
  });
  ASSERT_TRUE(debouncer.has_value());
  (*debouncer)->failure("lost to the throwing handler");
  ASSERT_TRUE(testing::eventually([&] { return thrown.load(); }));
  (*debouncer)->failure("after");
  ASSERT_TRUE(seen.wait_for_count(1));
  EXPECT_EQ(seen.batches().front().failures, std::vector<std::string>{"after"});
}

TEST(Debouncer, StoppingFromItsOwnHandlerDoesNotDeadlock) {
  std::unique_ptr<Debouncer> debouncer;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  auto started = Debouncer::start(kFast, [&](Batch) {
    std::lock_guard lock(mutex);
    debouncer->stop();
    done = true;
    done_cv.notify_all();
  });
  ASSERT_TRUE(started.has_value());
  {
    std::lock_guard lock(mutex);
    debouncer = std::move(*started);
    debouncer->failure("stop now");
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done_cv.wait_for(lock, kPatience, [&] { return done; }));
  lock.unlock();
  debouncer.reset();
}

}  // namespace
}  // namespace storloom::platform::watch
