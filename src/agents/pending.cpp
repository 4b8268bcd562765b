#include "agents/pending.h"

#include <utility>

namespace storloom::agents {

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
  changed_.wait_for(lock, span, [&] { return state_ != State::kEmpty; });
  return state_;
}

AnswerChannel::State AnswerChannel::state() {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<std::string> AnswerChannel::take_body() {
  std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
    active_ = false;
    dropped = std::exchange(waiting_, {});
  }
  for (auto& [id, channel] : dropped) channel->close();
}

std::optional<std::string> PendingRequests::add(std::uint64_t generation,
                                                std::shared_ptr<AnswerChannel> channel) {
  std::shared_ptr<AnswerChannel> replaced;
  std::string id;
  {
    std::lock_guard lock(mutex_);
    if (!active_ || generation != generation_) return std::nullopt;
    id = std::to_string(generation) + "-" +
         std::to_string(counter_.fetch_add(1, std::memory_order_relaxed));
    auto& slot = waiting_[id];
    replaced = std::exchange(slot, std::move(channel));
  }
  if (replaced) replaced->close();
  return id;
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
