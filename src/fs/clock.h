// The core's wall clock: time stamps it sends or stores, and the sub-second part of temporary
// file names. Tests install a WallClock of their own to pin the time or set it before 1970.
//
// Thread safety: free of locks; the installed clock is read through an atomic pointer and must
// outlive every call that may reach it.
#pragma once

#include <time.h>

#include <cstdint>

namespace storloom::fs {

class WallClock {
 public:
  virtual ~WallClock() = default;
  // The system's real-time clock (CLOCK_REALTIME).
  virtual timespec now() const;
};

// The installed clock: the system's unless a test installed another.
const WallClock& wall_clock();

// Installs `clock` for its lifetime and puts back what was installed before.
class ScopedWallClock {
 public:
  explicit ScopedWallClock(const WallClock& clock);
  ~ScopedWallClock();
  ScopedWallClock(const ScopedWallClock&) = delete;
  ScopedWallClock& operator=(const ScopedWallClock&) = delete;

 private:
  const WallClock* previous_;
};

// Whole milliseconds since 1970-01-01 UTC by the installed clock: 0 for a time before 1970,
// INT64_MAX for a time too late to count. Never fails.
std::int64_t now_millis();
// The same count for a given time.
std::int64_t millis_since_epoch(const timespec& time);

}  // namespace storloom::fs
