// The process-wide write lock: every command that changes project files or the versions store
// holds it from after its open-project check to the end of its body, so two saves never
// interleave their revision checks, writes and index updates.
//
// It guards no data, so a holder that fails midway leaves nothing half-changed behind it: unlike
// the poisonable locks of the shared state, it is taken as it is and never refuses.
//
// Lock order: this lock first, then AppState's project lock, then the project's index lock, the
// durable store's lock or the asset scope's lock; never the other way round, so neither AppState
// nor any of those is held while waiting for it. The take commands never take it: takes are not
// indexed project files. storloom_studio_apply takes it on the main thread, then AppState's
// project lock, and holds both until the agreement is written (the index lock per file inside);
// so no holder of this lock may wait on the main loop (a dialog), or the two would wait forever.
#pragma once

#include <mutex>

namespace storloom::state {

extern std::mutex WRITE_LOCK;  // NOLINT(readability-identifier-naming): the shared name

// Blocks until the write lock is free and holds it for the guard's life.
[[nodiscard]] std::unique_lock<std::mutex> hold_write_lock();

}  // namespace storloom::state
