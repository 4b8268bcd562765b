/*
 * Compares the files on disk with the rows earlier passes left, then reads or forgets what
 * differs. reconcile() asks is_complete once and hands one report to either rebuild or catch_up;
 * both gather paths with walk, give them to ingest_batch and fold its counts in with add_counts.
 * catch_up then passes the recorded paths it no longer found to forget_vanished. No lock is held
 * during the walk or between chunks, so a list made early may be out of date when it is used, and
 * forget_vanished looks at the disk again before it deletes.
 */
#include "index/reconcile.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/log.h"
#include "fs/revision.h"
#include "index/index_ops.h"
#include "index/marker.h"
#include "index/recorded_files.h"
#include "paths/project_walks.h"
#include "paths/units.h"

namespace storloom::index::ingest {
namespace {

constexpr const char* kLogTarget = "storloom_desktop::index::ingest";

// The marker goes in the same transaction as the rows, so no committed state has empty tables that
// still count as complete. The peaks table is not listed and keeps its rows through a rebuild, and
// of meta only the key 'complete' is removed.
constexpr const char* kClearScript =
    "DELETE FROM entities;"
    "DELETE FROM documents;"
    "DELETE FROM search_index;"
    "DELETE FROM refs;"
    "DELETE FROM edges;"
    "DELETE FROM search_rows;"
    "DELETE FROM files;"
    "DELETE FROM holders;"
    "DELETE FROM meta WHERE key = 'complete';";

// The bare unexpected converts to an expected of whatever value type, so functions that return
// rows and functions that return nothing can both pass it on directly.
std::unexpected<CommandError> db_failure(const DbError& error) {
  return std::unexpected(error.to_command_error());
}

// Every file under the three folders the index reads, each folder's files sorted.
std::expected<std::vector<std::string>, CommandError> walk(const std::filesystem::path& root) {
  std::vector<std::string> all;
  // The folder names stand in byte order and each path begins with its folder ("entities/" before
  // "graphs/" before "scripts/"), so joining three sorted lists gives one that is normally sorted
  // as a whole. catch_up relies on that only to save a sort. The first folder that fails ends the
  // walk, with no partial list.
  for (const char* folder : {"entities", "graphs", "scripts"}) {
    auto files = paths::files_under(root, folder);
    if (!files) return std::unexpected(std::move(files.error()));
    all.insert(all.end(), std::make_move_iterator(files->begin()),
               std::make_move_iterator(files->end()));
  }
  return all;
}

// The revision of a file the walk has just listed. The walk follows no links, so when the path
// still names a regular file that file is the one listed and one lstat gives its revision;
// anything else (a link or a folder in its place meanwhile) is looked at the long way.
std::optional<std::string> listed_revision(const std::filesystem::path& root,
                                           const std::string& root_slash, std::string_view relative,
                                           std::string& path) {
  // The caller's buffer is refilled for each file, so its capacity is reused over a long list.
  path.assign(root_slash).append(relative);
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    return fs::revision_of_status(status);
  }
  return current_revision(root, relative);
}

std::expected<void, CommandError> clear_tables(index::ProjectIndex& index) {
  return index.write([](Database& db) -> std::expected<void, CommandError> {
    auto tx = Transaction::begin(db);
    if (!tx) return db_failure(tx.error());
    if (auto cleared = db.exec(kClearScript); !cleared) return db_failure(cleared.error());
    if (auto committed = tx->commit(); !committed) return db_failure(committed.error());
    return {};
  });
}

struct Recorded {
  std::string path;
  std::string revision;
};

// Every files row, sorted by path.
std::expected<std::vector<Recorded>, CommandError> recorded_revisions(index::ProjectIndex& index) {
  std::vector<Recorded> rows;
  {
    // The inner block lets the lock go before the sort, which works on copied rows alone.
    auto db = index.lock();
    if (!db) return std::unexpected(std::move(db.error()));
    auto done =
        visit_recorded_files(**db, "", [&](std::string_view path, std::string_view revision) {
          // The views end when this callback returns, so both texts are copied.
          rows.push_back(Recorded{std::string(path), std::string(revision)});
        });
    if (!done) return db_failure(done.error());
  }
  // The table gives them in the order they were written, mostly the walk's, so mostly sorted.
  auto by_path = [](const Recorded& a, const Recorded& b) { return a.path < b.path; };
  // catch_up finds rows with lower_bound, which needs exactly this order.
  if (!std::is_sorted(rows.begin(), rows.end(), by_path)) {
    std::sort(rows.begin(), rows.end(), by_path);
  }
  return rows;
}

// The files listed as holding an id whose last read could not read them. The catch-up reads them
// again whatever their revision: one that can be read again need not have changed.
std::expected<std::set<std::string>, CommandError> unread_holders(index::ProjectIndex& index) {
  auto db = index.lock();
  if (!db) return std::unexpected(std::move(db.error()));
  // Declared after the lock holder, so the statement is destroyed first, while the lock is still
  // held.
  auto statement = (*db)->prepare("SELECT path FROM holders WHERE readable = 0");
  if (!statement) return db_failure(statement.error());
  std::set<std::string> paths;
  for (;;) {
    auto row = statement->step();
    if (!row) return db_failure(row.error());
    if (!*row) return paths;
    paths.insert(statement->text(0));
  }
}

// Forgets files the index knows that are gone, in chunks like the batches; each path is looked
// at again inside its chunk's transaction, so a file that came back meanwhile keeps its rows.
std::expected<void, CommandError> forget_vanished(index::ProjectIndex& index,
                                                  const std::filesystem::path& root,
                                                  const std::vector<std::string>& vanished,
                                                  ReconcileReport& report) {
  // With nothing vanished the loop does not run. A stop between chunks keeps the chunks already
  // committed; the remaining paths still have their files rows, so the next catch-up finds them
  // again.
  for (std::size_t at = 0; at < vanished.size(); at += kBatchChunk) {
    if (index.closing()) {
      report.stopped = true;
      return {};
    }
    index.let_waiters_in();
    std::uint64_t forgotten = 0;
    auto chunk_done = index.write([&](Database& db) -> std::expected<void, CommandError> {
      auto tx = Transaction::begin(db);
      if (!tx) return db_failure(tx.error());
      // Set to zero inside the callback, so the count belongs to this run of the transaction
      // alone. It reaches the report only after the write succeeded.
      forgotten = 0;
      const std::size_t end = std::min(vanished.size(), at + kBatchChunk);
      for (std::size_t i = at; i < end; ++i) {
        const std::string& relative = vanished[i];
        if (current_revision(root, relative)) continue;
        // The unit's rows and the files row go in one transaction: if the files row went alone,
        // later passes would no longer know the path and its other rows would stay. A path that
        // names no unit loses only its files row.
        if (auto unit = paths::unit_for_path(relative)) {
          if (auto deleted = delete_unit_rows(*tx, root, relative, *unit); !deleted) return deleted;
        }
        auto statement = db.prepare("DELETE FROM files WHERE path = ?1");
        if (!statement) return db_failure(statement.error());
        statement->bind(1, std::string_view(relative));
        if (auto done = statement->run(); !done) return db_failure(done.error());
        ++forgotten;
      }
      if (auto committed = tx->commit(); !committed) return db_failure(committed.error());
      return {};
    });
    if (!chunk_done) return chunk_done;
    report.removed += forgotten;
  }
  return {};
}

void add_counts(ReconcileReport& report, const BatchCounts& counts) {
  report.read += counts.read;
  report.removed += counts.removed;
  report.failed += counts.failed;
}

std::expected<void, CommandError> rebuild(index::ProjectIndex& index,
                                          const std::filesystem::path& root,
                                          ReconcileReport& report) {
  // This commits before anything is read and takes the marker away, so an error, a stop or a crash
  // from here until mark_complete leaves an index that the next reconcile rebuilds from the start.
  if (auto cleared = clear_tables(index); !cleared) return cleared;
  auto files = walk(root);
  if (!files) return std::unexpected(std::move(files.error()));
  report.rebuilt = true;
  BatchCounts counts;
  auto end = ingest_batch(index, root, *files, {.check_known = true}, counts);
  add_counts(report, counts);
  if (!end) return std::unexpected(std::move(end.error()));
  if (*end == BatchEnd::kStopped) {
    report.stopped = true;
    return {};
  }
  auto marked = index.write([](Database& db) -> std::expected<void, CommandError> {
    if (auto done = mark_complete(db); !done) return db_failure(done.error());
    return {};
  });
  if (!marked) return marked;
  if (report.failed > 0) {
    framework::target_logger(kLogTarget)
        ->warn(
            "storloom: {} files could not be read into the index; the next open tries them again",
            report.failed);
  }
  return {};
}

std::expected<void, CommandError> catch_up(index::ProjectIndex& index,
                                           const std::filesystem::path& root,
                                           ReconcileReport& report) {
  // The rows are read before the walk. A file recorded in between is listed by the walk but not
  // found here, which costs one more reading.
  auto recorded = recorded_revisions(index);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  auto unread = unread_holders(index);
  if (!unread) return std::unexpected(std::move(unread.error()));
  auto files = walk(root);
  if (!files) return std::unexpected(std::move(files.error()));

  std::vector<std::string> changed;
  // Views into `files`, which outlives them.
  std::vector<std::string_view> present;
  const std::string root_slash = root.string() + "/";
  std::string path;
  for (const std::string& relative : *files) {
    // A file that names no unit is neither read nor counted as present. A row recorded for such a
    // path would end up in `vanished`, where forget_vanished keeps it as long as current_revision
    // still finds the file.
    if (!paths::names_unit(relative)) continue;
    present.push_back(relative);
    auto known = std::lower_bound(
        recorded->begin(), recorded->end(), relative,
        [](const Recorded& row, const std::string& path) { return row.path < path; });
    const bool recorded_here = known != recorded->end() && known->path == relative;
    auto revision = listed_revision(root, root_slash, relative, path);
    // The order matters: `known` may be the end iterator and is followed only once recorded_here
    // holds. A row with revision r1 and a file now at r2 is read; with r1 on both sides it is
    // skipped, unless unread_holders named it. A file that has lost its revision since the walk is
    // passed on too, so ingest_batch deals with it.
    if (!revision || !recorded_here || known->revision != *revision || unread->contains(relative)) {
      changed.push_back(relative);
    }
  }

  // The walk lists each folder sorted, and the folders in order.
  if (!std::is_sorted(present.begin(), present.end())) std::sort(present.begin(), present.end());

  BatchCounts counts;
  auto end = ingest_batch(index, root, changed, {}, counts);
  add_counts(report, counts);
  if (!end) return std::unexpected(std::move(end.error()));
  // Nothing has been forgotten yet and the marker stays, so the next pass is again a catch-up and
  // finds both the unread and the vanished files.
  if (*end == BatchEnd::kStopped) {
    report.stopped = true;
    return {};
  }

  std::vector<std::string> vanished;
  for (const Recorded& row : *recorded) {
    if (!std::binary_search(present.begin(), present.end(), row.path)) {
      vanished.push_back(row.path);
    }
  }
  return forget_vanished(index, root, vanished, report);
}

}  // namespace

std::expected<ReconcileReport, CommandError> reconcile(index::ProjectIndex& index,
                                                       const std::filesystem::path& root) {
  auto complete = is_complete(index);
  if (!complete) return std::unexpected(std::move(complete.error()));
  ReconcileReport report;
  // A stopped pass comes back as a value with `stopped` set, not as an error. An error drops the
  // counts gathered so far.
  auto done = *complete ? catch_up(index, root, report) : rebuild(index, root, report);
  if (!done) return std::unexpected(std::move(done.error()));
  return report;
}

}  // namespace storloom::index::ingest
