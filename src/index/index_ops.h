// The index operations on the open project's shared ProjectIndex: each takes the index lock for
// one query or one transaction and releases it before it answers.
//
// A poisoned lock answers "internal" "StorLoom's index is in an inconsistent state. Restart
// StorLoom."; a database failure answers CommandError::from_sqlite and leaves the index as it
// was before the transaction. Lock order: callers may hold the process-wide write lock (taken
// first); nothing here takes another lock. Any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "error/command_error.h"
#include "index/ingest.h"
#include "index/project_index.h"

namespace storloom::index {

// Whether a full read of the project has run to its end.
std::expected<bool, CommandError> is_complete(index::ProjectIndex& index);

}  // namespace storloom::index

namespace storloom::index::ingest {

// Reads one file into the index, one transaction.
std::expected<void, CommandError> update_file(index::ProjectIndex& index,
                                              const std::filesystem::path& root,
                                              std::string_view relative);
// update_file for a file the caller has just written, from the value it wrote and the file's
// token after the write; a file whose token has moved on by the time the index is written is read
// instead (see update_written_file_locked).
std::expected<void, CommandError> update_written_file(index::ProjectIndex& index,
                                                      const std::filesystem::path& root,
                                                      std::string_view relative,
                                                      const json::Value& value,
                                                      std::string_view revision);
// Takes one file out of the index, one transaction; a path that names no unit is not touched. A
// file that is there again by the time the index is written is read instead (see
// forget_file_locked). Another file under `root` may be read to take over its rows (see ingest.h,
// invariant 4).
std::expected<void, CommandError> forget_file(index::ProjectIndex& index,
                                              const std::filesystem::path& root,
                                              std::string_view relative);

// How many files one transaction of a batch holds; the lock is released between them, so other
// writers (the watcher, saving commands) interleave at chunk boundaries.
inline constexpr std::size_t kBatchChunk = 200;

enum class BatchEnd { kFinished, kStopped };

// How many times work that keeps the index in step runs when it fails as a whole (the open's
// pass, a chunk of the watcher's) before its failure is reported: the database may have been
// busy or short of room for a while.
inline constexpr int kAttemptsOnFailure = 3;

// When that work runs again. Each attempt after a failure waits first, longer each time: another
// program that holds the database's write lock past the busy timeout, or a disk that filled, is
// seldom over in the moment it takes to start again. The defaults are the app's; tests shorten
// them.
struct AttemptSettings {
  int attempts = kAttemptsOnFailure;
  // Before the second attempt, and before the third and any after it.
  std::chrono::milliseconds first_pause{1000};
  std::chrono::milliseconds later_pause{5000};
};

// Called after attempt `failed` (counted from 1) failed: whether to run the next one, after its
// pause. Not when that was the last attempt or the project is closing; a project that begins
// closing during the pause ends it at once (ProjectIndex::wait_unless_closing), with a no.
bool attempt_again(const index::ProjectIndex& index, const AttemptSettings& settings, int failed);

// Reads the paths in chunks of kBatchChunk, each chunk one transaction with a savepoint per
// file (see ingest_batch_locked; `options.failed` is given places in `relatives`, and
// `options.held` is by those places too). Before each chunk the closing flag is checked: when
// the project is being closed the batch stops there and answers kStopped. Those who wait for the
// index lock get it before each chunk (ProjectIndex::let_waiters_in).
std::expected<BatchEnd, CommandError> ingest_batch(index::ProjectIndex& index,
                                                   const std::filesystem::path& root,
                                                   std::span<const std::string> relatives,
                                                   const BatchOptions& options,
                                                   BatchCounts& counts);

// Test seam: called before each chunk of every batch, on the batch's thread, with the index
// (whose closing flag it may watch). A test holds a pass between chunks with it.
void set_before_chunk(std::function<void(const index::ProjectIndex&)> hook);

}  // namespace storloom::index::ingest
