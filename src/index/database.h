// Database: one SQLite connection of the index with its cache of prepared statements.
//
// Every statement is prepared once per connection and kept, keyed by its exact SQL text, until
// the connection closes; values only ever reach SQL through bound parameters. A Statement handle
// borrows a cached statement and resets it (bindings cleared) when it ends, so a statement never
// carries a previous caller's state. When a cached statement is already borrowed (a nested use of
// the same SQL), the second borrower gets a one-off statement of its own instead.
//
// Thread safety: none. A Database is used by one thread at a time; the project's index lock is
// what serialises its users. Statement, Transaction and Savepoint handles must end before the
// Database they came from.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error/command_error.h"
#include "fs/sqlite_route.h"

namespace storloom::index {

// A failure SQLite reported: its extended result code and its text at that moment.
struct DbError {
  int code = SQLITE_ERROR;
  std::string text;

  // The primary result code (SQLITE_BUSY, SQLITE_NOTADB, ...).
  int primary() const { return code & 0xff; }
  // Whether the database itself failed (busy or locked by another connection, full, an I/O
  // error, damaged, not a database, out of memory, read-only, ...), whatever was asked of it, as
  // opposed to a statement refused for what it was given (a constraint, a value too big).
  bool of_the_database() const;
  // "{SQLite's message} (code {extended code})": the cause shown in logs and failure details.
  std::string to_text() const;
  // The from-database CommandError carrying this failure's text as its cause.
  CommandError to_command_error() const;
};

template <class T>
using DbResult = std::expected<T, DbError>;

class Database;

// A borrowed prepared statement. Binding errors are remembered and answered by the first step.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in "?1".
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  // Null when absent.
  Statement& bind_optional(int index, const std::optional<std::string>& text);
  Statement& bind_blob(int index, std::string_view bytes);
  Statement& bind_null(int index);

  // One step: true when a row is ready, false when the statement is done.
  DbResult<bool> step();
  // Steps to the end, ignoring rows.
  DbResult<void> run();

  // Columns of the current row, numbered from 0.
  int column_count() const;
  bool is_null(int column) const;
  std::int64_t integer(int column) const;
  // A floating-point column; an integer one is converted.
  double real(int column) const;
  std::string text(int column) const;
  // The same text without a copy: valid until the statement steps, resets or ends.
  std::string_view text_view(int column) const;
  std::optional<std::string> optional_text(int column) const;
  // Whether the column holds a BLOB (its storage class, not its declared type).
  bool is_blob(int column) const;
  // The bytes of a BLOB column.
  std::string blob(int column) const;

 private:
  friend class Database;
  Statement(Database* db, sqlite3_stmt* stmt, bool* in_use);
  Statement& remember(int rc);

  Database* db_;
  sqlite3_stmt* stmt_;
  // The cache entry's flag while this handle borrows it; null for a one-off statement.
  bool* in_use_;
  int bind_rc_ = SQLITE_OK;
};

class Database {
 public:
  // Opens (creating when missing) the file read-write, with URI names allowed, without SQLite's
  // per-connection mutex and with extended result codes on. A link anywhere in the file's path
  // fails the open as SQLITE_CANTOPEN_SYMLINK (SQLITE_OPEN_NOFOLLOW), and so does one at a
  // database it attaches; SQLite opens its -wal and -shm files with O_NOFOLLOW itself. `route`,
  // when `file` is one of its names, is kept until the connection has closed.
  static DbResult<Database> open(const std::filesystem::path& file, fs::SqliteRoute route = {});

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  sqlite3* handle() const { return db_; }
  sqlite3* get() const { return db_; }

  // Runs a script of statements without parameters as one batch.
  DbResult<void> exec(const char* script);
  // The cached statement for `sql`, prepared on first use.
  DbResult<Statement> prepare(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  // True outside any transaction.
  bool autocommit() const;

  // The failure of a call that answered `rc`, with the connection's current message.
  DbError error(int rc) const;

  // How many failures of the database itself (DbError::of_the_database) this connection has
  // reported so far. Work whose failure reaches its caller as a CommandError is told apart by
  // comparing this before and after it: a failure of the database is not the work's own.
  std::uint64_t database_failures() const { return database_failures_; }
  // How many of those were SQLITE_BUSY: another connection held a lock that was needed.
  std::uint64_t busy_failures() const { return busy_failures_; }

  // How long a statement waits for a lock another connection holds before it fails as busy
  // (SQLite's busy timeout), kept so that a NoBusyWait can set it again.
  DbResult<void> set_busy_timeout(int milliseconds);
  int busy_timeout_ms() const { return busy_timeout_ms_; }

 private:
  Database(sqlite3* db, fs::SqliteRoute route);
  void close();
  // Every failure the connection reports goes through here.
  DbError failure(int rc, std::string text) const;

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    // Heap-allocated so that its address stays put when the map rehashes.
    std::unique_ptr<bool> in_use;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
  mutable std::uint64_t database_failures_ = 0;
  mutable std::uint64_t busy_failures_ = 0;
  int busy_timeout_ms_ = 0;
  // Ends after the connection: close() runs in the destructor's body.
  fs::SqliteRoute route_;
};

// While it lives, a lock another connection holds fails a statement at once as SQLITE_BUSY
// instead of being waited for; the connection's busy timeout is set again when it ends.
class NoBusyWait {
 public:
  explicit NoBusyWait(Database& db) : db_(db) { sqlite3_busy_timeout(db.get(), 0); }
  NoBusyWait(const NoBusyWait&) = delete;
  NoBusyWait& operator=(const NoBusyWait&) = delete;
  ~NoBusyWait() { sqlite3_busy_timeout(db_.get(), db_.busy_timeout_ms()); }

 private:
  Database& db_;
};

// A transaction for work that writes (every one the index begins does). It takes the database's
// write lock as it begins (BEGIN IMMEDIATE), so a lock another connection holds is met there,
// before anything is read or written, and nowhere after it (ProjectIndex::write waits for it with
// the index lock let go). One that began by reading would meet that lock at its first write, where
// SQLite answers busy at once: what it read is out of date once the other commits. Ends in commit()
// or rollback(); one still open when the handle ends is rolled back.
class Transaction {
 public:
  static DbResult<Transaction> begin(Database& db);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Database& db() const { return *db_; }
  // A failed commit leaves the transaction to be rolled back.
  DbResult<void> commit();
  void rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
  bool open_ = true;
};

// A savepoint inside an open transaction. One neither released nor rolled back when the handle
// ends is rolled back to and released.
class Savepoint {
 public:
  static DbResult<Savepoint> begin(Database& db);
  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint();

  DbResult<void> release();
  // Undoes everything since the savepoint began and ends it.
  DbResult<void> rollback();

 private:
  explicit Savepoint(Database* db) : db_(db) {}
  Database* db_;
  bool open_ = true;
};

}  // namespace storloom::index
