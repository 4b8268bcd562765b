/*
 * Pairs requests handed to the window with the answers that come back for them. hand_over files a
 * channel in the map under a fresh id and then calls the sender; answer later takes that channel
 * out by id and sends into it, waking the thread that waits on it. Taking an entry out of the map
 * decides who gets the channel, so a second answer for the same id finds nothing. begin_generation
 * and clear empty the map under the lock and close the channels after releasing it.
 */
#include "agents/pending.h"

#include <utility>

namespace storloom::agents {
namespace {

// The requests this thread is handing over, for a clear that runs inside a send (the sender's
// App let go last there, say): it cannot wait for its own hand-over.
thread_local const PendingRequests* handing_here = nullptr;

}  // namespace

void AnswerChannel::send(std::optional<std::string> body) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kEmpty) return;
    state_ = State::kSent;
    body_ = std::move(body);
  }
  changed_.notify_all();
}

void AnswerChannel::close() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kEmpty) return;
    state_ = State::kClosed;
  }
  changed_.notify_all();
}

AnswerChannel::State AnswerChannel::wait_for(std::chrono::milliseconds span) {
  std::unique_lock lock(mutex_);
  // The state is tested before the first sleep, so a message sent before this call returns at
  // once, and a spurious wake-up goes back to waiting for what is left of the span.
  changed_.wait_for(lock, span, [&] { return state_ != State::kEmpty; });
  return state_;
}

AnswerChannel::State AnswerChannel::state() {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<std::string> AnswerChannel::take_body() {
  std::lock_guard lock(mutex_);
  // Leaves nullopt behind while the state stays kSent, so a second call looks the same as a sent
  // "no answer".
  return std::exchange(body_, std::nullopt);
}

std::uint64_t PendingRequests::begin_generation() {
  std::map<std::string, std::shared_ptr<AnswerChannel>> dropped;
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    generation = ++generation_;
    active_ = true;
    dropped = std::exchange(waiting_, {});
  }
  for (auto& [id, channel] : dropped) channel->close();
  return generation;
}

void PendingRequests::clear() {
  std::map<std::string, std::shared_ptr<AnswerChannel>> dropped;
  {
    std::unique_lock lock(mutex_);
    active_ = false;
    dropped = std::exchange(waiting_, {});
    // Inactive now, so no hand-over starts; the ones under way end soon, sending being quick.
    const int own = handing_here == this ? 1 : 0;
    // A clear called from inside a send discounts its own hand-over: with handing_ at 2 and own at
    // 1 it waits for the other one only. Without that it would wait for itself forever.
    handed_.wait(lock, [&] { return handing_ <= own; });
  }
  for (auto& [id, channel] : dropped) channel->close();
}

PendingRequests::HandOver PendingRequests::hand_over(
    std::uint64_t generation, std::shared_ptr<AnswerChannel> channel,
    const std::function<bool(const std::string& id)>& send) {
  using Outcome = HandOver::Outcome;
  std::shared_ptr<AnswerChannel> replaced;
  std::string id;
  {
    std::lock_guard lock(mutex_);
    // Tested under the lock clear and begin_generation take, so a caller still holding generation
    // 3 is refused once 4 has begun.
    if (!active_ || generation != generation_) return {Outcome::kInactive, {}};
    // The counter runs on across generations: "3-17" may be followed by "4-18".
    id = std::to_string(generation) + "-" +
         std::to_string(counter_.fetch_add(1, std::memory_order_relaxed));
    // Registered before the send, because the answer may arrive while `send` is still running.
    auto& slot = waiting_[id];
    replaced = std::exchange(slot, std::move(channel));
    ++handing_;
  }
  if (replaced) replaced->close();
  auto handed = [&] {
    {
      std::lock_guard lock(mutex_);
      --handing_;
    }
    handed_.notify_all();
  };
  bool sent = false;
  const PendingRequests* outer = std::exchange(handing_here, this);
  try {
    sent = send && send(id);
  } catch (...) {
    handing_here = outer;
    // The count must drop on this path too, or a later clear would wait forever.
    handed();
    remove(id);
    throw;
  }
  handing_here = outer;
  handed();
  if (!sent) {
    remove(id);
    return {Outcome::kUnsent, std::move(id)};
  }
  return {Outcome::kSent, std::move(id)};
}

std::shared_ptr<AnswerChannel> PendingRequests::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = waiting_.find(id);
  if (found == waiting_.end()) return nullptr;
  auto channel = std::move(found->second);
  waiting_.erase(found);
  return channel;
}

void PendingRequests::answer(const std::string& id, std::optional<std::string> body) {
  if (auto channel = remove(id)) channel->send(std::move(body));
}

bool PendingRequests::active() {
  std::lock_guard lock(mutex_);
  return active_;
}

std::size_t PendingRequests::waiting_count() {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace storloom::agents
