/*
 * Pins the wall clock to fixed times to check how now_millis turns them into milliseconds since
 * the epoch, and brackets one reading of the real clock between two others.
 */
#include "fs/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace storloom::fs {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

class FixedClock : public WallClock {
 public:
  explicit FixedClock(timespec time) : time_(time) {}
  timespec now() const override { return time_; }

 private:
  timespec time_;
};

struct MillisCase {
  const char* name;
  timespec time;
  std::int64_t millis;
};

TEST(NowMillis, CountsWholeMillisecondsNeverNegativeNeverWrapping) {
  // Times before the epoch give 0 and times too late to count stay at kMax. kMax ends in 807, so
  // kMax / 1000 seconds and 807 whole milliseconds make exactly kMax; one more second would
  // overflow.
  const std::vector<MillisCase> cases = {
      {"the epoch", {0, 0}, 0},
      {"just before the epoch", {-1, 999'999'999}, 0},
      {"long before the epoch", {-2'000'000'000, 0}, 0},
      {"sub-millisecond rounds down", {1, 999'999}, 1000},
      {"a present-day time", {1'700'000'000, 123'456'789}, 1'700'000'000'123},
      {"the last countable millisecond", {kMax / 1000, 807'999'999}, kMax},
      {"one millisecond earlier", {kMax / 1000, 806'999'999}, kMax - 1},
      {"too late to count", {kMax / 1000 + 1, 0}, kMax},
      {"the end of time", {std::numeric_limits<time_t>::max(), 999'999'999}, kMax},
  };
  for (const MillisCase& c : cases) {
    SCOPED_TRACE(c.name);
    FixedClock clock(c.time);
    ScopedWallClock pinned(clock);
    EXPECT_EQ(now_millis(), c.millis);
  }
}

TEST(NowMillis, ReadsTheSystemClockWhenNothingIsInstalled) {
  timespec before{};
  clock_gettime(CLOCK_REALTIME, &before);
  const std::int64_t now = now_millis();
  timespec after{};
  clock_gettime(CLOCK_REALTIME, &after);
  // Both bounds go through the same rounding, so they hold even when all three readings fall
  // within one millisecond.
  EXPECT_GE(now, millis_since_epoch(before));
  EXPECT_LE(now, millis_since_epoch(after));
}

}  // namespace
}  // namespace storloom::fs
