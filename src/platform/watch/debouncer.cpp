/*
 * Gathers changes, failures and re-walk results under one mutex and passes them to the handler
 * from a single thread at a steady tick. The reporting calls only store their data; nothing wakes
 * the thread early except stopping. At each tick the thread takes what is due with the lock held,
 * then releases it around each handler call, so reports can go on coming in.
 */
#include "platform/watch/debouncer.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

namespace storloom::platform::watch {

struct Debouncer::Shared {
  Shared(WatchTiming t, Handler h) : timing(t), handler(std::move(h)) {}

  // Everything due at this tick, in hand-over order. Called with the lock held.
  std::vector<Batch> take_due(PendingPaths::Clock::time_point now);

  const WatchTiming timing;
  const Handler handler;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  PendingPaths pending;
  std::vector<std::string> failures;
  std::deque<std::vector<std::filesystem::path>> rescans;
};

Debouncer::Debouncer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::expected<std::unique_ptr<Debouncer>, std::string> Debouncer::start(WatchTiming timing,
                                                                        Handler handler) {
  auto shared = std::make_shared<Shared>(timing, std::move(handler));
  std::unique_ptr<Debouncer> debouncer(new Debouncer(shared));
  try {
    // The thread holds the shared state and not the Debouncer, which may be destroyed first when
    // stop() detaches.
    debouncer->thread_ = std::thread([shared] { run(shared); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  ::pthread_setname_np(debouncer->thread_.native_handle(), "storloom-settle");
  return debouncer;
}

Debouncer::~Debouncer() { stop(); }

void Debouncer::stop() {
  {
    // Setting the flag under the lock keeps the wake-up from falling between the thread's check
    // and its sleep.
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  // Makes a second stop() harmless, and also the destructor's call after a thread that failed to
  // start.
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Debouncer::path_changed(const std::filesystem::path& path, bool folder_left) {
  std::lock_guard lock(shared_->mutex);
  shared_->pending.note(path, folder_left, PendingPaths::Clock::now());
}

void Debouncer::failure(std::string text) {
  std::lock_guard lock(shared_->mutex);
  shared_->failures.push_back(std::move(text));
}

void Debouncer::rescanned(std::vector<std::filesystem::path> files) {
  std::lock_guard lock(shared_->mutex);
  shared_->rescans.push_back(std::move(files));
}

std::vector<Batch> Debouncer::Shared::take_due(PendingPaths::Clock::time_point now) {
  std::vector<Batch> due;
  if (!failures.empty()) {
    Batch batch;
    batch.kind = Batch::Kind::kFailures;
    batch.failures = std::exchange(failures, {});
    due.push_back(std::move(batch));
  }
  // Each re-walk keeps a batch of its own, so two in one tick are not merged.
  while (!rescans.empty()) {
    Batch batch;
    batch.kind = Batch::Kind::kRescan;
    batch.files = std::move(rescans.front());
    rescans.pop_front();
    due.push_back(std::move(batch));
  }
  // With 300 ms quiet and 75 ms ticks, a path last changed at 10 ms is handed over at the 375 ms
  // tick.
  if (auto settled = pending.take_settled(now, timing.quiet); !settled.empty()) {
    Batch batch;
    batch.kind = Batch::Kind::kEvents;
    batch.events = std::move(settled);
    due.push_back(std::move(batch));
  }
  return due;
}

void Debouncer::run(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  auto next_tick = PendingPaths::Clock::now() + shared->timing.tick;
  while (!shared->stopping) {
    if (shared->wake.wait_until(lock, next_tick, [&] { return shared->stopping; })) break;
    auto now = PendingPaths::Clock::now();
    // Example: the 75 ms tick's handler runs until 400 ms. The next round starts at once, finds
    // 225 ms already past and sets the following tick to 475 ms.
    next_tick += shared->timing.tick;
    // A handler slower than a tick must not make the loop spin to catch up.
    if (next_tick < now) next_tick = now + shared->timing.tick;
    std::vector<Batch> due = shared->take_due(now);
    for (Batch& batch : due) {
      // Batches already taken but not yet handled are dropped here on a stop.
      if (shared->stopping) break;
      // The handler may call stop(), which needs this mutex.
      lock.unlock();
      try {
        shared->handler(std::move(batch));
      } catch (const std::exception& e) {
        spdlog::error("storloom: the file watcher's handler failed: {}", e.what());
      } catch (...) {
        spdlog::error("storloom: the file watcher's handler failed");
      }
      lock.lock();
    }
  }
}

}  // namespace storloom::platform::watch
