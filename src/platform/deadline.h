// Deadline: a point on the monotonic clock, or none (wait for ever). A span too large to add to
// the clock saturates to none instead of wrapping round into the past. A plain value; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace storloom::platform {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Never passes.
  static Deadline never() { return Deadline(std::nullopt); }
  // `span` from now; a negative span has passed already; one past the clock's range is never.
  static Deadline after(std::chrono::milliseconds span);
  static Deadline after_millis(std::int64_t millis) {
    return after(std::chrono::milliseconds(millis));
  }

  bool is_never() const { return !at_; }
  bool passed() const { return at_ && Clock::now() >= *at_; }
  // What is left, zero once passed; the largest duration for never.
  std::chrono::milliseconds remaining() const;
  // The time-out to hand to poll(): -1 for never, else the rest rounded up to whole
  // milliseconds and capped at INT_MAX.
  int poll_timeout() const;
  // The earlier of the two.
  Deadline earliest(const Deadline& other) const;

 private:
  explicit Deadline(std::optional<Clock::time_point> at) : at_(at) {}
  std::optional<Clock::time_point> at_;
};

}  // namespace storloom::platform
