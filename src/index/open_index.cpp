#include "index/open_index.h"

#include <spdlog/spdlog.h>

#include <array>
#include <string>
#include <system_error>

#include "index/schema.h"

namespace storloom::index {
namespace {

DbResult<std::int64_t> read_user_version(Database& db) {
  auto statement = db.prepare("PRAGMA user_version");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? statement->integer(0) : 0;
}

// Moves the database and each companion that exists to its name followed by ".damaged",
// replacing an earlier set-aside file. Stops at the first failing rename.
std::error_code set_aside(const std::filesystem::path& file) {
  const std::array<std::string, 3> suffixes{"", "-wal", "-shm"};
  for (const std::string& suffix : suffixes) {
    std::filesystem::path from = file;
    from += suffix;
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(from, error))) continue;
    std::filesystem::path to = from;
    to += ".damaged";
    std::filesystem::rename(from, to, error);
    if (error) return error;
  }
  return {};
}

}  // namespace

std::filesystem::path database_path(const std::filesystem::path& root) {
  return root / ".storloom" / "cache" / "index.db";
}

DbResult<Database> open_database(const std::filesystem::path& file, const OpenSettings& settings) {
  auto db = Database::open(file);
  if (!db) return db;
  int rc = sqlite3_busy_timeout(db->handle(), settings.busy_timeout_ms);
  if (rc != SQLITE_OK) return std::unexpected(db->error(rc));
  auto version = read_user_version(*db);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version == kSchemaVersion) {
    auto created = db->exec(kSchemaScript);
    if (!created) return std::unexpected(std::move(created.error()));
    return db;
  }
  auto dropped = db->exec(kDropScript);
  if (!dropped) return std::unexpected(std::move(dropped.error()));
  auto created = db->exec(kSchemaScript);
  if (!created) return std::unexpected(std::move(created.error()));
  // The version is a constant of ours, not a value from outside; PRAGMA takes no parameters.
  auto versioned = db->exec("PRAGMA user_version = 10");
  static_assert(kSchemaVersion == 10, "keep the PRAGMA above in step with kSchemaVersion");
  if (!versioned) return std::unexpected(std::move(versioned.error()));
  return db;
}

std::expected<Database, CommandError> open_index(const std::filesystem::path& root,
                                                 const OpenSettings& settings) {
  const std::filesystem::path file = database_path(root);
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return std::unexpected(CommandError::from_io(error));

  auto db = open_database(file, settings);
  if (db) return std::move(*db);
  const int primary = db.error().primary();
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    return std::unexpected(db.error().to_command_error());
  }
  spdlog::warn(
      "storloom: the index at {} could not be opened ({}); it is set aside and built again",
      file.string(), db.error().to_text());
  if (std::error_code renamed = set_aside(file)) {
    return std::unexpected(CommandError::from_io(renamed));
  }
  auto fresh = open_database(file, settings);
  if (!fresh) return std::unexpected(fresh.error().to_command_error());
  return std::move(*fresh);
}

}  // namespace storloom::index
