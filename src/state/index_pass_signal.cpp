/*
 * Implements a one-shot completion signal over a shared mutex, condition variable and flag.
 * Releasing the sender sets the flag and wakes the waiters; shared ownership keeps the channel
 * alive for whichever side lasts longer.
 */
#include "state/index_pass_signal.h"

#include <condition_variable>
#include <mutex>

namespace storloom::state {

struct IndexPassChannel {
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
};

void IndexPassSender::release() {
  // Null after a move or an earlier release.
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->done = true;
  }
  channel_->released.notify_all();
  channel_.reset();
}

IndexPassSender& IndexPassSender::operator=(IndexPassSender&& other) noexcept {
  if (this != &other) {
    // Signals the channel being replaced, or its waiter would block forever.
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

IndexPassSender::~IndexPassSender() { release(); }

void IndexPassSignal::wait() const {
  std::unique_lock lock(channel_->mutex);
  // The flag covers a release before the wait and spurious wakeups.
  channel_->released.wait(lock, [&] { return channel_->done; });
}

bool IndexPassSignal::done() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->done;
}

std::pair<IndexPassSender, IndexPassSignal> make_index_pass_channel() {
  auto channel = std::make_shared<IndexPassChannel>();
  return {IndexPassSender(channel), IndexPassSignal(channel)};
}

}  // namespace storloom::state
