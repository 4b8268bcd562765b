/*
 * Wraps SQLite calls so that failures come back as values. A statement is prepared, bound, then
 * stepped or run, and its columns are read while it stands on a row. Parameters count from 1 and
 * columns from 0.
 */
#include "durable/sql.h"

#include <fmt/format.h>

#include <utility>

namespace storloom::durable::sql {

std::string error_text(sqlite3* db) {
  // SQLite leaves the handle null when it can't allocate a connection.
  if (db == nullptr) return "out of memory";
  return fmt::format("{} (code {})", sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

CommandError failure(sqlite3* db) { return CommandError::from_sqlite(error_text(db)); }

std::expected<void, CommandError> exec(sqlite3* db, const char* script) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, script, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The message is copied into the text before it is freed; freeing null does nothing.
  std::string text = message != nullptr ? fmt::format("{} (code {})", message, rc) : error_text(db);
  sqlite3_free(message);
  return std::unexpected(CommandError::from_sqlite(text));
}

std::expected<Statement, CommandError> Statement::prepare(sqlite3* db, std::string_view text) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the text needs no terminating zero. Only its first statement is
  // compiled.
  int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(failure(db));
  }
  return Statement(db, stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bind_error_(other.bind_error_) {}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::string_view text) {
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // The first failure is kept, and a later successful bind doesn't hide it.
  if (bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

std::expected<bool, CommandError> Statement::step() {
  // Checked before stepping, so a statement with a failed bind never runs with NULL in that place.
  if (bind_error_ != SQLITE_OK) {
    return std::unexpected(CommandError::from_sqlite(
        fmt::format("{} (code {})", sqlite3_errstr(bind_error_), bind_error_)));
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(failure(db_));
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // Bindings survive a reset, so they are cleared separately; a parameter not bound again is NULL.
  sqlite3_clear_bindings(stmt_);
  bind_error_ = SQLITE_OK;
}

std::expected<void, CommandError> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    // A plain INSERT is done at the first step.
    if (!*row) return {};
  }
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

std::optional<std::string> Statement::column_text(int index) const {
  // Asked first, because reading a column as text may convert it.
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // Read after the text, so it is the UTF-8 length; embedded zeros are kept.
  int size = sqlite3_column_bytes(stmt_, index);
  return std::string(text == nullptr ? "" : text, static_cast<std::size_t>(size));
}

}  // namespace storloom::durable::sql
