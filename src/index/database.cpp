/*
 * Wraps one SQLite connection and hands out statements, transactions and savepoints as handles
 * that clean up when they end. prepare() lends a cached statement by raising its in_use flag, and
 * the handle's destructor resets it and lowers the flag. Failures become DbError values, and those
 * built through failure() also feed the counters of database and busy failures. Transaction and
 * Savepoint run their SQL through exec() and use open_ to decide whether their destructor still
 * has to undo the work.
 */
#include "index/database.h"

#include <utility>

namespace storloom::index {

std::string DbError::to_text() const { return text + " (code " + std::to_string(code) + ")"; }

CommandError DbError::to_command_error() const { return CommandError::from_sqlite(to_text()); }

bool DbError::of_the_database() const {
  // Switching on the primary code also covers the extended ones, so SQLITE_IOERR_READ is caught
  // under SQLITE_IOERR.
  switch (primary()) {
    case SQLITE_PERM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_NOLFS:
    case SQLITE_NOTADB:
      return true;
    default:
      return false;
  }
}

// ---- Statement ----

Statement::Statement(Database* db, sqlite3_stmt* stmt, bool* in_use)
    : db_(db), stmt_(stmt), in_use_(in_use) {}

// Emptying the source's pointers leaves its destructor nothing to do, so the statement is given
// back once.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)),
      bind_rc_(other.bind_rc_) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // No flag means a one-off statement that the cache does not know, so this handle owns it and
  // must finalize it.
  if (in_use_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  // A reset keeps the bound values, so they are cleared separately before the flag offers the
  // statement to the next borrower.
  sqlite3_clear_bindings(stmt_);
  *in_use_ = false;
}

Statement& Statement::remember(int rc) {
  // The first failure is kept, so a chain of binds reports its original cause and not a later one.
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: the text is copied, so callers may pass temporaries.
  return remember(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::bind(int index, std::int64_t value) {
  return remember(sqlite3_bind_int64(stmt_, index, value));
}

Statement& Statement::bind_optional(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  return remember(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Statement& Statement::bind_null(int index) { return remember(sqlite3_bind_null(stmt_, index)); }

DbResult<bool> Statement::step() {
  // After a refused binding the statement is not run at all, since the parameter would count as
  // NULL. The code is not cleared, so later steps of this handle fail the same way.
  if (bind_rc_ != SQLITE_OK) return std::unexpected(db_->error(bind_rc_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(db_->error(rc));
}

DbResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::text(int column) const { return std::string(text_view(column)); }

std::string_view Statement::text_view(int column) const {
  // The text is fetched before its length because fetching may convert the value, and the length
  // must be that of the converted text.
  const unsigned char* bytes = sqlite3_column_text(stmt_, column);
  // SQL NULL reads as empty text here; optional_text() keeps the two apart.
  if (bytes == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(bytes),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool Statement::is_blob(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_BLOB;
}

std::string Statement::blob(int column) const {
  const void* bytes = sqlite3_column_blob(stmt_, column);
  // SQLite gives a null pointer for a zero-length BLOB as well as for NULL, and both become an
  // empty string.
  if (bytes == nullptr) return {};
  return std::string(static_cast<const char*>(bytes),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

// ---- Database ----

Database::Database(sqlite3* db, fs::SqliteRoute route) : db_(db), route_(std::move(route)) {}

// Statement, Transaction and Savepoint handles point at the Database object itself, so none may be
// alive when it is moved.
Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      database_failures_(other.database_failures_),
      busy_failures_(other.busy_failures_),
      busy_timeout_ms_(other.busy_timeout_ms_),
      route_(std::move(other.route_)) {
  // A moved-from map may still hold entries; clearing it keeps the source's close() from
  // finalizing statements that now belong here.
  other.cache_.clear();
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // The connection held until now is closed before its members are overwritten, while its route
    // is still in place.
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
    database_failures_ = other.database_failures_;
    busy_failures_ = other.busy_failures_;
    busy_timeout_ms_ = other.busy_timeout_ms_;
    route_ = std::move(other.route_);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  // Statements go first: sqlite3_close_v2 puts off the real close for as long as one is left.
  // Nulling db_ afterwards makes a second close() harmless.
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  cache_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

DbResult<Database> Database::open(const std::filesystem::path& file, fs::SqliteRoute route) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // SQLite usually hands back a connection even when opening fails, and it must still be closed.
  // Wrapping it before the check leaves that to the destructor on each path.
  Database db(raw, std::move(route));
  if (rc != SQLITE_OK) {
    // The handle is null when SQLite could not allocate it, so there is no connection to ask for a
    // message.
    if (raw == nullptr) return std::unexpected(DbError{rc, sqlite3_errstr(rc)});
    // Extended codes are not on yet: the connection still tells a link (CANTOPEN_SYMLINK) apart.
    return std::unexpected(db.error(sqlite3_extended_errcode(raw)));
  }
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

// A busy failure raises both counters, since SQLITE_BUSY is also among the codes of_the_database()
// accepts. The counters are mutable because error() is const.
DbError Database::failure(int rc, std::string text) const {
  DbError error{rc, std::move(text)};
  if (error.of_the_database()) ++database_failures_;
  if (error.primary() == SQLITE_BUSY) ++busy_failures_;
  return error;
}

DbError Database::error(int rc) const {
  // The connection's message describes its most recent failure; a code that did not come from
  // the connection (a binding refused before any step) is described by its own text.
  if (db_ != nullptr && sqlite3_extended_errcode(db_) == rc) {
    return failure(rc, sqlite3_errmsg(db_));
  }
  return failure(rc, sqlite3_errstr(rc));
}

DbResult<void> Database::exec(const char* script) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, script, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The message belongs to the caller of sqlite3_exec, so it is copied into the error before being
  // freed.
  DbError error =
      failure(sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

// A free cached statement is lent as it is. If it is already lent, a one-off is prepared and left
// out of the cache. SQL not seen before is prepared and cached with its flag already raised.
DbResult<Statement> Database::prepare(std::string_view sql) {
  auto found = cache_.find(sql);
  if (found != cache_.end() && !*found->second.in_use) {
    *found->second.in_use = true;
    return Statement(this, found->second.stmt, found->second.in_use.get());
  }
  sqlite3_stmt* stmt = nullptr;
  // The persistent hint is for statements kept long, so a one-off goes without it.
  const unsigned flags = found == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  // SQLite accepts text holding just white space or comments but yields no statement, which is
  // turned into an error here.
  if (stmt == nullptr) return std::unexpected(DbError{SQLITE_MISUSE, "empty statement"});
  if (found != cache_.end()) return Statement(this, stmt, nullptr);
  Cached cached{stmt, std::make_unique<bool>(true)};
  bool* in_use = cached.in_use.get();
  cache_.emplace(std::string(sql), std::move(cached));
  return Statement(this, stmt, in_use);
}

DbResult<void> Database::set_busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  // Stored only once SQLite has accepted it, because NoBusyWait restores the timeout from this
  // field.
  busy_timeout_ms_ = milliseconds;
  return {};
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Database::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

// ---- Transaction ----

DbResult<Transaction> Transaction::begin(Database& db) {
  auto done = db.exec("BEGIN IMMEDIATE");
  if (!done) return std::unexpected(std::move(done.error()));
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept
    : db_(other.db_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
  if (open_) rollback();
}

DbResult<void> Transaction::commit() {
  auto done = db_->exec("COMMIT");
  if (done) open_ = false;
  return done;
}

void Transaction::rollback() {
  // Cleared first, so the destructor does not roll back again; a failure of the ROLLBACK itself is
  // dropped.
  open_ = false;
  // SQLite ends the transaction itself after some failures (a full disk, an I/O error); a
  // ROLLBACK then would only fail.
  if (!db_->autocommit()) (void)db_->exec("ROLLBACK");
}

// ---- Savepoint ----

DbResult<Savepoint> Savepoint::begin(Database& db) {
  // The name is the same for every savepoint, and SQLite resolves it to the newest one, so nested
  // handles must end innermost first.
  auto done = db.exec("SAVEPOINT storloom_file");
  if (!done) return std::unexpected(std::move(done.error()));
  return Savepoint(&db);
}

Savepoint::Savepoint(Savepoint&& other) noexcept
    : db_(other.db_), open_(std::exchange(other.open_, false)) {}

Savepoint::~Savepoint() {
  if (open_) (void)rollback();
}

DbResult<void> Savepoint::release() {
  auto done = db_->exec("RELEASE storloom_file");
  if (done) open_ = false;
  return done;
}

DbResult<void> Savepoint::rollback() {
  open_ = false;
  // Autocommit being on means SQLite has already ended the whole transaction, and the savepoint
  // went with it.
  if (db_->autocommit()) return {};
  auto undone = db_->exec("ROLLBACK TO storloom_file");
  if (!undone) return undone;
  // ROLLBACK TO undoes the changes but leaves the savepoint in place, so it still has to be
  // released.
  return db_->exec("RELEASE storloom_file");
}

}  // namespace storloom::index
