// The open project's index: one SQLite connection behind a poisonable lock, and a closing flag.
//
// Lives as long as any holder of its shared handle (the session, the index thread, the watcher,
// every command that received one from require_project). The connection is used by one thread at
// a time, under the lock, held for one query or one transaction. Lock order: the process-wide
// write lock before this lock; the AppState project lock before it only in storloom_load_entity.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>

#include "error/command_error.h"
#include "state/poisonable_mutex.h"

namespace storloom::state {

// Owns one sqlite3 connection; closed when destroyed.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// The message of a poisoned index lock.
inline constexpr const char* kIndexPoisoned =
    "StorLoom's index is in an inconsistent state. Restart StorLoom.";

class ProjectIndex {
 public:
  explicit ProjectIndex(Connection connection) : connection_(std::move(connection)) {}

  // Opens (creating when missing) the database file with the connection settings every index
  // connection uses: read-write, extended result codes, busy timeout 5000 ms, foreign keys on.
  // The schema is the index module's business.
  static std::expected<std::shared_ptr<ProjectIndex>, CommandError> open_file(
      const std::filesystem::path& file);

  using Guard = PoisonableMutex<Connection>::Guard;
  // The connection, or the "internal" failure of a poisoned lock.
  std::expected<Guard, CommandError> lock();

  bool closing() const { return closing_.load(); }
  void mark_closing() { closing_.store(true); }

 private:
  PoisonableMutex<Connection> connection_;
  std::atomic<bool> closing_{false};
};

}  // namespace storloom::state
