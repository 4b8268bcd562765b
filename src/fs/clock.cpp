#include "fs/clock.h"

#include <atomic>
#include <limits>

namespace storloom::fs {
namespace {

// Never destroyed: threads still running while the process exits may read the clock.
const WallClock& system_clock() {
  static const WallClock* const clock = new WallClock;
  return *clock;
}

std::atomic<const WallClock*>& installed() {
  static std::atomic<const WallClock*> clock{&system_clock()};
  return clock;
}

}  // namespace

timespec WallClock::now() const {
  timespec time{};
  clock_gettime(CLOCK_REALTIME, &time);
  return time;
}

const WallClock& wall_clock() { return *installed().load(std::memory_order_acquire); }

ScopedWallClock::ScopedWallClock(const WallClock& clock)
    : previous_(installed().exchange(&clock, std::memory_order_acq_rel)) {}

ScopedWallClock::~ScopedWallClock() { installed().store(previous_, std::memory_order_release); }

std::int64_t millis_since_epoch(const timespec& time) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // tv_nsec lies in [0, 1e9), so any negative second count is before 1970.
  if (time.tv_sec < 0) return 0;
  const std::int64_t sub_millis = time.tv_nsec > 0 ? time.tv_nsec / 1'000'000 : 0;
  const std::int64_t seconds = time.tv_sec;
  if (seconds > (kMax - sub_millis) / 1000) return kMax;
  return seconds * 1000 + sub_millis;
}

std::int64_t now_millis() { return millis_since_epoch(wall_clock().now()); }

}  // namespace storloom::fs
