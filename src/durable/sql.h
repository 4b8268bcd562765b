// Small helpers over the SQLite C interface for the durable store: an owning statement, running
// a script, and the failure value of a database error.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/command_error.h"

namespace storloom::durable::sql {

// The display text of the connection's last failure: SQLite's message and extended code.
std::string error_text(sqlite3* db);
CommandError failure(sqlite3* db);

// Runs a script of statements without parameters as one batch.
std::expected<void, CommandError> exec(sqlite3* db, const char* script);

class Statement {
 public:
  static std::expected<Statement, CommandError> prepare(sqlite3* db, std::string_view text);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);

  // Steps once: true for a row, false when done; a failure answers the database's error.
  std::expected<bool, CommandError> step();
  // Makes the statement ready to run again with new bindings.
  void reset();
  // Steps to the end, ignoring rows.
  std::expected<void, CommandError> run();

  std::int64_t column_int64(int index) const;
  std::optional<std::string> column_text(int index) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  // A bind that failed is reported by the next step, so callers can chain binds.
  int bind_error_ = SQLITE_OK;
};

}  // namespace storloom::durable::sql
