/*
 * Defines the process-wide mutex and a helper that blocks, then returns its guard.
 */
#include "state/write_lock.h"

namespace storloom::state {

std::mutex WRITE_LOCK;  // NOLINT(readability-identifier-naming)

std::unique_lock<std::mutex> hold_write_lock() { return std::unique_lock<std::mutex>(WRITE_LOCK); }

}  // namespace storloom::state
