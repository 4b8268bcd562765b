#include "durable/store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "durable/sql.h"
#include "fs/beneath.h"
#include "fs/set_aside.h"
#include "fs/sqlite_route.h"
#include "paths/project_root.h"

namespace storloom::durable {
namespace {

constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS permission_snapshot (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS offline_edits (
  unit TEXT PRIMARY KEY,
  unit_json TEXT NOT NULL,
  reserved INTEGER NOT NULL,
  revision TEXT NOT NULL,
  base_revision TEXT,
  edited_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS claims (
  unit TEXT PRIMARY KEY,
  unit_json TEXT NOT NULL,
  lease_id TEXT NOT NULL,
  holder_json TEXT NOT NULL,
  acquired_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS drafts (
  unit TEXT PRIMARY KEY,
  unit_json TEXT NOT NULL,
  owner_json TEXT NOT NULL,
  cause TEXT NOT NULL,
  captured_at INTEGER NOT NULL,
  revision TEXT,
  content TEXT
);
)sql";

// The tables a former store may hold, in the order they are copied. Claims are never copied:
// a lease taken by an older version cannot be shown to be held any more.
constexpr const char* kLegacyTables[] = {"permission_snapshot", "offline_edits", "drafts"};

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Owned = std::unique_ptr<sqlite3, Closer>;

std::expected<std::int64_t, CommandError> user_version(sqlite3* db) {
  auto statement = sql::Statement::prepare(db, "PRAGMA user_version");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? statement->column_int64(0) : 0;
}

std::expected<void, CommandError> copy_table(sqlite3* db, const char* table) {
  auto probe = sql::Statement::prepare(
      db, "SELECT 1 FROM former.sqlite_master WHERE type = 'table' AND name = ?1");
  if (!probe) return std::unexpected(std::move(probe.error()));
  probe->bind(1, std::string_view(table));
  auto found = probe->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return {};
  // The table name is one of our own constants, never text from the file.
  std::string copy =
      std::string("INSERT OR IGNORE INTO main.") + table + " SELECT * FROM former." + table;
  return sql::exec(db, copy.c_str());
}

// A database failure of the store's open (as sql::failure answers it) with a message that names
// the file it met: the index's message would send the user to a rebuild that never comes.
CommandError named_failure(std::string message, const CommandError& failure) {
  const json::Value& cause = failure.detail("cause");
  return CommandError::internal(std::move(message),
                                cause.is_string() ? cause.get<std::string>() : failure.message());
}

CommandError store_failure(const CommandError& failure) {
  return named_failure(
      "StorLoom could not open this project's local store, \u201c.storloom/state/state.db\u201d.",
      failure);
}

CommandError former_store_failure(const CommandError& failure) {
  return named_failure(
      "StorLoom could not read this project's former local store, \u201c.storloom/index.db\u201d.",
      failure);
}

}  // namespace

Store::Store(sqlite3* db, fs::SqliteRoute route) : db_(db), route_(std::move(route)) {}

Store::~Store() { sqlite3_close_v2(db_); }

CommandError Store::poisoned_error() {
  return CommandError(ErrorKind::kInternal,
                      "StorLoom's local store is in an inconsistent state. Restart StorLoom.");
}

std::filesystem::path store_path(const std::filesystem::path& root) {
  return root / ".storloom" / "state" / "state.db";
}

std::filesystem::path legacy_store_path(const std::filesystem::path& root) {
  return root / ".storloom" / "index.db";
}

std::expected<void, CommandError> migrate_legacy_tables(sqlite3* db,
                                                        const std::filesystem::path& legacy) {
  // The former file is not ours to trust: no schema tricks, no writes through views or triggers.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  {
    auto attach = sql::Statement::prepare(db, "ATTACH DATABASE ?1 AS former");
    if (!attach) return std::unexpected(std::move(attach.error()));
    attach->bind(1, std::string_view(legacy.native()));
    if (auto done = attach->run(); !done) return done;
  }
  std::expected<void, CommandError> copied;
  for (const char* table : kLegacyTables) {
    copied = copy_table(db, table);
    if (!copied) break;
  }
  auto detached = sql::exec(db, "DETACH DATABASE former");
  if (!detached) return detached;
  return copied;
}

std::expected<std::shared_ptr<Store>, CommandError> open_store(const std::filesystem::path& root) {
  // SQLite names its files by path. The folder is made beneath the root, and no name SQLite opens
  // there is a link or a pipe (which a hot-journal check would wait on). SQLite is handed the
  // names of a route (fs::SqliteRoute): every file it opens, removes or looks at in the folder,
  // for as long as the connection is open, goes through the held descriptor with no link followed
  // (SQLITE_OPEN_NOFOLLOW, which attached databases inherit, refuses one under the name), so a
  // folder put at the path at any moment gets nothing. The folder is still checked to be the one
  // held before the first statement and after the last: a store whose folder is no longer where
  // the project names it is refused.
  const std::filesystem::path path = store_path(root);
  // A folder, link, pipe, socket or device under one of those names is set aside before: the open
  // could never use it, so every open would fail. A whole file is never moved, except a companion
  // of a store that is itself no file (fs::set_aside_non_files). A link under the name of the
  // store's file or of a journal, which holds its last committed changes, is not moved either: the
  // store may be where it leads, so the open is refused until the file itself is back.
  const std::filesystem::path relative = path.parent_path().lexically_relative(root);
  const std::string file = path.filename();
  const std::vector<std::string> names = fs::database_file_names(file);
  const std::vector<std::string> no_links = {file, file + "-journal", file + "-wal"};
  if (auto cleared = fs::set_aside_non_files(root, relative, names, fs::Earlier::kKept, no_links);
      !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  auto folder = fs::HeldFolder::open(root, relative, names);
  if (!folder) return std::unexpected(paths::below_root_error(folder.error()));
  const CommandError link_refusal =
      paths::below_root_error(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  // Declared before the connection, so that it ends after it.
  auto route = fs::SqliteRoute::through(*folder);
  if (!route) return std::unexpected(paths::below_root_error(route.error()));

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      route->file(path.filename().native()).c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  Owned db(raw);
  if (rc != SQLITE_OK) {
    if (raw != nullptr && sqlite3_extended_errcode(raw) == SQLITE_CANTOPEN_SYMLINK) {
      return std::unexpected(link_refusal);
    }
    return std::unexpected(store_failure(sql::failure(raw)));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  if (std::error_code moved = folder->still_there()) {
    return std::unexpected(paths::below_root_error(moved));
  }

  if (auto schema = sql::exec(raw, kSchema); !schema) {
    return std::unexpected(store_failure(schema.error()));
  }
  auto version = user_version(raw);
  if (!version) return std::unexpected(store_failure(version.error()));
  if (*version <= 0) {
    // The former store's names are looked at, and its files reached, in its own folder as the
    // store's are; DETACH closes them before the route ends.
    const std::filesystem::path legacy = legacy_store_path(root);
    auto former = fs::HeldFolder::open(root, legacy.parent_path().lexically_relative(root),
                                       fs::database_file_names(legacy.filename()));
    if (!former) return std::unexpected(paths::below_root_error(former.error()));
    auto former_route = fs::SqliteRoute::through(*former);
    if (!former_route) return std::unexpected(paths::below_root_error(former_route.error()));
    struct stat status {};
    if (::fstatat(former->fd(), legacy.filename().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      if (auto migrated =
              migrate_legacy_tables(raw, former_route->file(legacy.filename().native()));
          !migrated) {
        return std::unexpected(former_store_failure(migrated.error()));
      }
    }
    if (auto set = sql::exec(raw, "PRAGMA user_version = 1"); !set) {
      return std::unexpected(store_failure(set.error()));
    }
  }
  if (std::error_code moved = folder->still_there()) {
    return std::unexpected(paths::below_root_error(moved));
  }
  return std::make_shared<Store>(db.release(), std::move(*route));
}

}  // namespace storloom::durable
