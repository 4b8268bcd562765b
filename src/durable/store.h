// The durable store: the per-project SQLite database at .storloom/state/state.db that keeps what
// the window's studio client must remember across restarts (permission snapshot, offline edits,
// drafts, claims). Unlike the index it is not derived data: nothing here ever rebuilds or deletes
// it, and a whole file under its names is never set aside; only what SQLite could never open (a
// folder, a pipe, a socket or a device, and a link at the "-shm" file) is
// (fs::set_aside_non_files), so that the project still opens. A link under the name of its file
// or a journal may lead to the store itself: it refuses the open, and is left where it is.
//
// Invariants:
//  1. Once `open_store` answers, the four tables exist and user_version is at least 1.
//  2. user_version moves from 0 to 1 only after the one-time copy of the former store's tables
//     succeeded; a failed copy leaves it at 0, so the next open copies again (rows already there
//     are kept, so nothing is copied twice).
//
// Thread safety: a Store is shared by handle between the session and the commands. Its one
// connection is used only inside `with_connection`, under the store's own mutex. Callers that
// also hold AppState's project lock take it first. A holder that leaves by an exception poisons
// the store; every later use answers the "inconsistent state" failure.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "error/command_error.h"
#include "fs/sqlite_route.h"

namespace storloom::durable {

class Store {
 public:
  // Takes ownership of an open connection, and of the route of its folder, which ends after the
  // connection has closed.
  explicit Store(sqlite3* db, fs::SqliteRoute route = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs `work` with the connection under the store's lock.
  template <class T>
  std::expected<T, CommandError> with_connection(
      const std::function<std::expected<T, CommandError>(sqlite3*)>& work) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(poisoned_error());
    try {
      return work(db_);
    } catch (...) {
      poisoned_ = true;
      return std::unexpected(poisoned_error());
    }
  }

  static CommandError poisoned_error();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  sqlite3* db_;
  // Ends after the connection: the destructor's body closes it.
  fs::SqliteRoute route_;
};

// Opens (creating when missing) the store of the project at the canonical `root`, runs its schema
// and, the first time, copies the former store's tables. A folder, pipe, socket or device under
// the name of the store's file or a companion, and a link at the "-shm" file, is set aside first,
// a link never followed (fs::set_aside_non_files, whose failure it answers); a link under the name
// of the file or a journal refuses the open, naming it, and nothing is set aside. Its folder is
// made beneath the root without following a link (fs::HeldFolder): a link at .storloom, state or
// the former store, or a pipe, socket or device under the name of the former store or its
// companions, refuses the open as paths::below_root_error does. Nothing is made where a link leads.
// Every file of the connection is reached through the held folder's descriptor for as long as it is
// open (fs::SqliteRoute), so a folder swapped in at any moment gets nothing; one found swapped
// before the first statement or after the last refuses the open. Other folder failures answer
// from_io; database failures "internal" with a message naming the store's file, or the former
// store's when its copy failed, and SQLite's text as the cause.
std::expected<std::shared_ptr<Store>, CommandError> open_store(const std::filesystem::path& root);

// Copies the rows of permission_snapshot, offline_edits and drafts (when the former database has
// such a table) into the store's tables, keeping rows the store already holds. The former file is
// attached defensively: it may come from anywhere, so its schema is not trusted.
std::expected<void, CommandError> migrate_legacy_tables(sqlite3* db,
                                                        const std::filesystem::path& legacy);

// The store's file and the former store's file below a project root.
std::filesystem::path store_path(const std::filesystem::path& root);
std::filesystem::path legacy_store_path(const std::filesystem::path& root);

}  // namespace storloom::durable
