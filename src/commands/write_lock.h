// The process-wide write lock: every command that changes project files or the versions store
// holds it from after its open-project check to the end of its body, so two saves never
// interleave their revision checks, writes and index updates.
//
// It guards no data, so a holder that fails midway leaves nothing half-changed behind it: unlike
// the poisonable locks of the shared state, it is taken as it is and never refuses.
//
// Lock order: this lock first, then the project's index lock; never the other way round. The
// AppState project lock is never held while waiting for it.
#pragma once

#include <mutex>

namespace storloom::commands {

extern std::mutex WRITE_LOCK;  // NOLINT(readability-identifier-naming): the shared name

// Blocks until the write lock is free and holds it for the guard's life.
[[nodiscard]] std::unique_lock<std::mutex> hold_write_lock();

}  // namespace storloom::commands
