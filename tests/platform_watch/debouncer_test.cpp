#include "platform/watch/debouncer.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "recording_sink.h"

namespace storloom::platform::watch {
namespace {

using std::chrono::milliseconds;
using testing::kPatience;

// Keeps every batch the debouncer hands over, with the name of the thread it came on. While held,
// the handler keeps the settle thread waiting after it kept a batch.
class Batches {
 public:
  Debouncer::Handler handler() {
    return [this](Batch batch) {
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      std::unique_lock lock(mutex_);
      batches_.push_back(std::move(batch));
      threads_.push_back(name);
      changed_.notify_all();
      changed_.wait_for(lock, kPatience, [&] { return !held_; });
    };
  }
  void hold(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    changed_.notify_all();
  }
  // Waits until `done` holds for the batches kept so far; false when patience ran out.
  bool wait_until(const std::function<bool(const std::vector<Batch>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return done(batches_); });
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
  bool held_ = false;
  std::vector<Batch> batches_;
  std::vector<std::string> threads_;
};

// What a run of batches handed over, each kind joined up in order.
struct Joined {
  std::vector<std::string> failures;
  std::vector<std::vector<std::filesystem::path>> rescans;
  std::vector<PathEvent> events;
};

Joined join(const std::vector<Batch>& batches) {
  Joined joined;
  for (const Batch& batch : batches) {
    joined.failures.insert(joined.failures.end(), batch.failures.begin(), batch.failures.end());
    if (batch.kind == Batch::Kind::kRescan) joined.rescans.push_back(batch.files);
    joined.events.insert(joined.events.end(), batch.events.begin(), batch.events.end());
  }
  return joined;
}

// The place of each kind in a tick's hand-over.
int rank(Batch::Kind kind) {
  switch (kind) {
    case Batch::Kind::kFailures:
      return 0;
    case Batch::Kind::kRescan:
      return 1;
    case Batch::Kind::kEvents:
      return 2;
  }
  return 3;
}

constexpr WatchTiming kFast{milliseconds(40), milliseconds(10)};

TEST(Debouncer, FailuresRescansAndSettledPathsComeAsSeparateBatchesInThatOrder) {
  Batches seen;
  seen.hold(true);
  auto debouncer = Debouncer::start(kFast, seen.handler());
  ASSERT_TRUE(debouncer.has_value()) << debouncer.error();
  (*debouncer)->failure("first");
  // The rest comes in while the settle thread is busy with the first batch: none of it waits for
  // the handler, and the two events of one path are pending together however slowly this thread
  // runs.
  ASSERT_TRUE(seen.wait_until([](const auto& batches) { return !batches.empty(); }));
  (*debouncer)->failure("second");
  (*debouncer)->rescanned({"/p/a.json", "/p/b.json"});
  (*debouncer)->path_changed("/p/x.json", false);
  (*debouncer)->path_changed("/p/x.json", false);
  (*debouncer)->path_changed("/p/gone", true);
  seen.hold(false);
  // Ticks may split the failures and the paths apart; whatever the split, wait for all of them.
  ASSERT_TRUE(seen.wait_until([](const std::vector<Batch>& batches) {
    const Joined joined = join(batches);
    return joined.failures.size() == 2 && !joined.rescans.empty() &&
           std::any_of(joined.events.begin(), joined.events.end(),
                       [](const PathEvent& e) { return e.path == "/p/gone"; });
  }));
  (*debouncer)->stop();

  std::vector<Batch> batches = seen.batches();
  for (std::size_t i = 0; i < batches.size(); ++i) {
    const Batch& batch = batches[i];
    EXPECT_EQ(batch.kind != Batch::Kind::kFailures, batch.failures.empty()) << i;
    EXPECT_EQ(batch.kind != Batch::Kind::kRescan, batch.files.empty()) << i;
    EXPECT_EQ(batch.kind != Batch::Kind::kEvents, batch.events.empty()) << i;
    if (i > 0) {
      EXPECT_LE(rank(batches[i - 1].kind), rank(batch.kind)) << i;
    }
  }
  const Joined joined = join(batches);
  EXPECT_EQ(joined.failures, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(joined.rescans,
            (std::vector<std::vector<std::filesystem::path>>{{"/p/a.json", "/p/b.json"}}));
  EXPECT_EQ(joined.events, (std::vector<PathEvent>{{"/p/x.json", false}, {"/p/gone", true}}));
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
  ASSERT_TRUE(seen.wait_until([](const auto& batches) { return !batches.empty(); }));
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
