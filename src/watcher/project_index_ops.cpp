#include "watcher/project_index_ops.h"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "index/index_ops.h"
#include "index/recorded_files.h"

namespace storloom::watcher {
namespace {

// Files per transaction. A save of the window that waits for the index lock gets it before the
// next chunk (ProjectIndex::let_waiters_in), so it waits at most one chunk behind a burst of
// outside changes: half of the catch-up pass's chunk, which settles a burst as fast and halves
// that wait.
constexpr std::size_t kChunk = index::ingest::kBatchChunk / 2;

}  // namespace

IndexOps project_index_ops(std::shared_ptr<index::ProjectIndex> index, std::filesystem::path root,
                           index::ingest::AttemptSettings attempts) {
  IndexOps ops;
  ops.update_files = [index, root = std::move(root),
                      attempts](std::span<const std::string> relatives) {
    FileUpdates updates;
    std::vector<std::optional<CommandError>>& results = updates.files;
    // Chunk by chunk, so that a chunk that cannot be written costs the chunks after it nothing.
    for (std::size_t at = 0; at < relatives.size(); at += kChunk) {
      const auto chunk = relatives.subspan(at, std::min(kChunk, relatives.size() - at));
      index::ingest::BatchOptions options{.forget_unreadable = true};
      options.failed = [&](std::size_t i, const CommandError& failure) {
        results[at + i] = failure;
      };
      // A chunk that fails as a whole was rolled back, its files' own failures with it.
      std::expected<index::ingest::BatchEnd, CommandError> end;
      for (int attempt = 1;; ++attempt) {
        results.resize(at);
        results.resize(at + chunk.size());
        index::ingest::BatchCounts counts;
        end = index::ingest::ingest_batch(*index, root, chunk, options, counts);
        if (end || !index::ingest::attempt_again(*index, attempts, attempt)) break;
      }
      if (end ? *end == index::ingest::BatchEnd::kStopped : index->closing()) {
        results.resize(at);
        break;
      }
      if (!end) {
        for (std::size_t i = at; i < results.size(); ++i) results[i] = end.error();
        updates.failure = std::move(end.error());
      }
    }
    return updates;
  };
  ops.recorded_files = [index](std::string_view folder)
      -> std::expected<std::map<std::string, std::string>, CommandError> {
    auto db = index->lock();
    if (!db) return std::unexpected(std::move(db.error()));
    auto rows = index::recorded_files(**db, folder);
    if (!rows) return std::unexpected(rows.error().to_command_error());
    return std::move(*rows);
  };
  return ops;
}

}  // namespace storloom::watcher
