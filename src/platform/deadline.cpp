/*
 * Turns a span into a fixed end point and later answers how much of it is left, an empty at_
 * meaning no end at all.
 */
#include "platform/deadline.h"

#include <climits>

namespace storloom::platform {

Deadline Deadline::after(std::chrono::milliseconds span) {
  const Clock::time_point now = Clock::now();
  if (span.count() <= 0) return Deadline(now);
  // Compared in the clock's own unit, so the check itself cannot overflow.
  const auto room = Clock::time_point::max() - now;
  if (span >= std::chrono::duration_cast<std::chrono::milliseconds>(room)) return never();
  return Deadline(now + std::chrono::duration_cast<Clock::duration>(span));
}

std::chrono::milliseconds Deadline::remaining() const {
  if (!at_) return std::chrono::milliseconds::max();
  const Clock::time_point now = Clock::now();
  if (now >= *at_) return std::chrono::milliseconds(0);
  // Rounded up so that 0.4 ms left gives 1; a zero would say the deadline had passed and make poll
  // return at once.
  return std::chrono::ceil<std::chrono::milliseconds>(*at_ - now);
}

int Deadline::poll_timeout() const {
  if (!at_) return -1;
  const std::chrono::milliseconds left = remaining();
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

Deadline Deadline::earliest(const Deadline& other) const {
  if (!at_) return other;
  if (!other.at_) return *this;
  // On a tie either would do, as both hold the same point.
  return *at_ <= *other.at_ ? *this : other;
}

}  // namespace storloom::platform
