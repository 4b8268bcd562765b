/*
 * Runs the single-file and batch index updates on a shared ProjectIndex. Each update passes a
 * lambda to ProjectIndex::write, which hands it the Database, and the matching `_locked` function
 * does the SQL in its own transaction. A batch repeats this per chunk, so chunks already committed
 * stay when a later one fails or the project closes. The only state kept here is the test hook,
 * guarded by its own mutex.
 */
#include "index/index_ops.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "index/marker.h"
#include "paths/units.h"

namespace storloom::index {

std::expected<bool, CommandError> is_complete(index::ProjectIndex& index) {
  auto db = index.lock();
  if (!db) return std::unexpected(std::move(db.error()));
  // This picks the overload that takes a Database. `db` holds the index lock until the function
  // returns, so the query runs under it.
  auto complete = is_complete(**db);
  if (!complete) return std::unexpected(complete.error().to_command_error());
  return *complete;
}

}  // namespace storloom::index

namespace storloom::index::ingest {
namespace {

std::mutex hook_mutex;
std::function<void(const index::ProjectIndex&)> before_chunk_hook;

void before_chunk(const index::ProjectIndex& index) {
  // The hook is copied under the mutex and called after it is released, so a hook that blocks, or
  // sets another hook, does not hold up or deadlock set_before_chunk.
  std::function<void(const index::ProjectIndex&)> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = before_chunk_hook;
  }
  if (hook) hook(index);
}

}  // namespace

void set_before_chunk(std::function<void(const index::ProjectIndex&)> hook) {
  std::lock_guard lock(hook_mutex);
  before_chunk_hook = std::move(hook);
}

bool attempt_again(const index::ProjectIndex& index, const AttemptSettings& settings, int failed) {
  if (failed >= settings.attempts || index.closing()) return false;
  // The wait answers true when closing cut it short, hence the negation. With the default
  // settings, failure 1 waits 1000 ms, failure 2 waits 5000 ms, and failure 3 has already returned
  // false above.
  return !index.wait_unless_closing(failed == 1 ? settings.first_pause : settings.later_pause);
}

std::expected<void, CommandError> update_file(index::ProjectIndex& index,
                                              const std::filesystem::path& root,
                                              std::string_view relative) {
  return index.write([&](Database& db) { return update_file_locked(db, root, relative); });
}

std::expected<void, CommandError> update_written_file(index::ProjectIndex& index,
                                                      const std::filesystem::path& root,
                                                      std::string_view relative,
                                                      const json::Value& value,
                                                      std::string_view revision) {
  return index.write([&](Database& db) {
    return update_written_file_locked(db, root, relative, value, revision);
  });
}

std::expected<void, CommandError> forget_file(index::ProjectIndex& index,
                                              const std::filesystem::path& root,
                                              std::string_view relative) {
  // Checked before write, so a path that names no unit costs no wait for the lock.
  if (!paths::unit_for_path(relative)) return {};
  return index.write([&](Database& db) { return forget_file_locked(db, root, relative); });
}

std::expected<BatchEnd, CommandError> ingest_batch(index::ProjectIndex& index,
                                                   const std::filesystem::path& root,
                                                   std::span<const std::string> relatives,
                                                   const BatchOptions& options,
                                                   BatchCounts& counts) {
  // With 450 paths the chunks start at 0, 200 and 400, the last holding 50. An empty list finishes
  // without calling the hook or taking the lock.
  for (std::size_t at = 0; at < relatives.size(); at += kBatchChunk) {
    before_chunk(index);
    // Checked after the hook, so a close that begins while the hook holds the batch stops it
    // before the next write.
    if (index.closing()) return BatchEnd::kStopped;
    index.let_waiters_in();
    auto chunk = relatives.subspan(at, std::min(kBatchChunk, relatives.size() - at));
    BatchOptions in_chunk = options;
    if (at < options.held.size()) {
      in_chunk.held = options.held.subspan(at, std::min(chunk.size(), options.held.size() - at));
    }
    if (options.failed) {
      in_chunk.failed = [&](std::size_t i, const CommandError& failure) {
        // The chunk counts its files from 0, so place 7 in the chunk starting at 200 is reported
        // as 207.
        options.failed(at + i, failure);
      };
    }
    auto done = index.write(
        [&](Database& db) { return ingest_batch_locked(db, root, chunk, in_chunk, counts); });
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return BatchEnd::kFinished;
}

}  // namespace storloom::index::ingest
