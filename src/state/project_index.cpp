/*
 * Wraps a SQLite handle in a move-only owner and keeps it behind a poisonable lock. open_file
 * configures the connection before a ProjectIndex takes it over.
 */
#include "state/project_index.h"

namespace storloom::state {

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Closes the handle held so far, which would otherwise leak; the exchange then leaves the
    // source null, so its destructor closes nothing.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

std::expected<std::shared_ptr<ProjectIndex>, CommandError> ProjectIndex::open_file(
    const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's own connection mutex, so callers must go through lock().
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // Takes ownership before the check, since a failed open usually still yields a handle to close.
  Connection connection(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(
        CommandError::from_sqlite(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  char* message = nullptr;
  if (sqlite3_exec(raw, "PRAGMA foreign_keys = ON", nullptr, nullptr, &message) != SQLITE_OK) {
    CommandError error = CommandError::from_sqlite(message != nullptr ? message : "");
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return std::make_shared<ProjectIndex>(std::move(connection));
}

std::expected<ProjectIndex::Guard, CommandError> ProjectIndex::lock() {
  auto guard = connection_.lock();
  if (!guard) return std::unexpected(CommandError(ErrorKind::kInternal, kIndexPoisoned));
  return std::move(*guard);
}

}  // namespace storloom::state
