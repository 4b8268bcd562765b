// Opening the project's index: `.storloom/cache/index.db` below the project root.
//
// The index is derived data. A database of another schema version is emptied and rebuilt; one
// that cannot be opened at all is set aside with its "-wal" and "-shm" companions (fs::set_aside:
// as "index.db.damaged", replacing an earlier damaged file, or "index.db.damaged-2" … past a
// folder there) and a new one is built; the next full read fills it from the project files. A
// folder, link, pipe, socket or device under the database's name or a companion's is set aside the
// same way before the open (fs::set_aside_non_files). A database another process keeps busy is not
// damage: the open fails and nothing is renamed.
//
// Runs on the thread that opens the project, before the connection is shared.
#pragma once

#include <expected>
#include <filesystem>

#include "error/command_error.h"
#include "index/database.h"

namespace storloom::index {

struct OpenSettings {
  // How long a statement waits for another process's lock before it fails as busy.
  int busy_timeout_ms = 5000;
};

// The database file of a project root.
std::filesystem::path database_path(const std::filesystem::path& root);

// Opens the file (created when missing; its folder must exist) with the schema of kSchemaVersion
// in place: the same version keeps every row, any other is dropped and created again empty, the
// version written last so that an interrupted rebuild is redone at the next open.
DbResult<Database> open_database(const std::filesystem::path& file,
                                 const OpenSettings& settings = {});

// Opens the index of a canonical project root, creating its folder beneath the root without
// following a link (fs::HeldFolder), and recovers from a damaged file as described above. A link
// at `.storloom` or `cache` refuses the open as paths::below_root_error does; one under the
// database's name or a companion's is set aside, never followed. Nothing is made where either
// leads. Every file of the connection is reached through the held folder's descriptor for as long
// as it is open (fs::SqliteRoute), so a folder swapped in at any moment gets nothing; one found
// swapped before the first statement or after the last refuses the open. Other failures: the
// folder (CommandError::from_io), a set-aside rename (fs::set_aside_error, naming the entry it
// could not move), a busy database or a second failed open (CommandError::from_sqlite).
std::expected<Database, CommandError> open_index(const std::filesystem::path& root,
                                                 const OpenSettings& settings = {});

}  // namespace storloom::index
