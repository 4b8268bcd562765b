#include "index/open_index.h"

#include <spdlog/spdlog.h>

#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "fs/beneath.h"
#include "fs/set_aside.h"
#include "fs/sqlite_route.h"
#include "index/schema.h"
#include "paths/cache_folder.h"
#include "paths/project_root.h"

namespace storloom::index {
namespace {

DbResult<std::int64_t> read_user_version(Database& db) {
  auto statement = db.prepare("PRAGMA user_version");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? statement->integer(0) : 0;
}

constexpr const char* kFileName = "index.db";

// Moves the database and each companion that exists in the open cache folder aside
// (fs::set_aside, which replaces an earlier damaged file and passes over a folder). Stops at the
// first failing rename and names what it could not move.
std::expected<void, CommandError> set_aside_damaged(int folder) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string name = kFileName + std::string(suffix);
    if (auto aside = fs::set_aside(folder, name, fs::Earlier::kReplaced); !aside) {
      return std::unexpected(
          fs::set_aside_error(paths::cache_dir_relative() / name, aside.error()));
    }
  }
  return {};
}

CommandError link_refusal() {
  return paths::below_root_error(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

// What stops an open of the database in the held cache folder: SQLite's failure, or the held
// folder's own (it is no longer where it was held).
using Failure = std::variant<DbError, std::error_code>;

// The answer for a failed open: the held folder's failure as paths::below_root_error says it,
// the refusal of a link SQLite met on the way, or SQLite's own failure.
CommandError open_failure(const Failure& failure) {
  if (const auto* moved = std::get_if<std::error_code>(&failure)) {
    return paths::below_root_error(*moved);
  }
  const DbError& error = std::get<DbError>(failure);
  return error.code == SQLITE_CANTOPEN_SYMLINK ? link_refusal() : error.to_command_error();
}

}  // namespace

std::filesystem::path database_path(const std::filesystem::path& root) {
  return root / paths::cache_dir_relative() / kFileName;
}

namespace {

// open_database's steps after the open: the schema of kSchemaVersion put in place.
DbResult<void> set_up(Database* db, const OpenSettings& settings) {
  if (auto set = db->set_busy_timeout(settings.busy_timeout_ms); !set) return set;
  auto version = read_user_version(*db);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version == kSchemaVersion) {
    auto created = db->exec(kSchemaScript);
    if (!created) return std::unexpected(std::move(created.error()));
    return {};
  }
  auto dropped = db->exec(kDropScript);
  if (!dropped) return std::unexpected(std::move(dropped.error()));
  auto created = db->exec(kSchemaScript);
  if (!created) return std::unexpected(std::move(created.error()));
  // The version is a constant of ours, not a value from outside; PRAGMA takes no parameters.
  auto versioned = db->exec("PRAGMA user_version = 13");
  static_assert(kSchemaVersion == 13, "keep the PRAGMA above in step with kSchemaVersion");
  if (!versioned) return std::unexpected(std::move(versioned.error()));
  return {};
}

}  // namespace

DbResult<Database> open_database(const std::filesystem::path& file, const OpenSettings& settings) {
  auto db = Database::open(file);
  if (!db) return db;
  if (auto ready = set_up(&*db, settings); !ready) return std::unexpected(std::move(ready.error()));
  return db;
}

std::expected<Database, CommandError> open_index(const std::filesystem::path& root,
                                                 const OpenSettings& settings) {
  // SQLite names its files by path, so the folder is made beneath the root first and no name
  // SQLite opens there is a link or a pipe (which a hot-journal check would wait on); SQLite
  // refuses a link anywhere on the path (Database::open). A folder, link, pipe, socket or device
  // under one of those names is set aside before: the open could never use it, so every open
  // would fail.
  const std::vector<std::string> names = fs::database_file_names(kFileName);
  if (auto cleared =
          fs::set_aside_non_files(root, paths::cache_dir_relative(), names, fs::Earlier::kReplaced);
      !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  auto folder = fs::HeldFolder::open(root, paths::cache_dir_relative(), names);
  if (!folder) return std::unexpected(paths::below_root_error(folder.error()));
  const std::filesystem::path file = folder->path() / kFileName;

  // One open in the held folder. SQLite names the file by the route's name, so every file the
  // connection opens, removes or looks at there goes through the held descriptor
  // (fs::SqliteRoute): something put at the folder's path, at any moment, gets nothing. The folder
  // is still checked to be the one held after SQLite opened the file and before the first
  // statement, and again after the last: an index whose folder is no longer where the project
  // names it is refused.
  auto open_held = [&]() -> std::expected<Database, Failure> {
    auto route = fs::SqliteRoute::through(*folder);
    if (!route) return std::unexpected(route.error());
    const std::filesystem::path routed = route->file(kFileName);
    auto db = Database::open(routed, std::move(*route));
    if (!db) return std::unexpected(std::move(db.error()));
    if (std::error_code moved = folder->still_there()) return std::unexpected(moved);
    if (auto ready = set_up(&*db, settings); !ready)
      return std::unexpected(std::move(ready.error()));
    if (std::error_code moved = folder->still_there()) return std::unexpected(moved);
    return std::move(*db);
  };

  auto db = open_held();
  if (db) return std::move(*db);
  const DbError* damage = std::get_if<DbError>(&db.error());
  if (damage == nullptr || damage->primary() == SQLITE_BUSY || damage->primary() == SQLITE_LOCKED ||
      damage->code == SQLITE_CANTOPEN_SYMLINK) {
    return std::unexpected(open_failure(db.error()));
  }
  spdlog::warn(
      "storloom: the index at {} could not be opened ({}); it is set aside and built again",
      file.string(), damage->to_text());
  if (auto moved = set_aside_damaged(folder->fd()); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  auto fresh = open_held();
  if (!fresh) return std::unexpected(open_failure(fresh.error()));
  return std::move(*fresh);
}

}  // namespace storloom::index
