// SqliteRoute: SQLite's file operations on the databases of a held folder, made through the
// folder's descriptor.
//
// SQLite's unix VFS names every file by path: the database when it opens, its -journal, -wal and
// -shm files when it first needs them (during a statement, a checkpoint or a close), the folder
// itself when it syncs a removal. A link put in place of the folder at any of those moments would
// lead that operation elsewhere, and the connection would go on with the file it found there.
// So a connection is handed a name of its route instead of the folder's path: file(name), a path
// below a prefix that is never looked up on disk, unique to the route. Every operation SQLite makes
// on such a path is made on the held descriptor: openat, fstatat, faccessat, unlinkat and
// readlinkat of the plain name (the folder itself for the route's own name), with no link
// followed (a link under the name answers ELOOP to an open, and is seen as a link, not followed,
// by a look at it). Whatever is put at the folder's path, SQLite keeps to the folder that was
// held; and two connections of one path whose folder was replaced in between each keep to their
// own. A route's name reaches nothing once it has ended (ENOENT), and no other path is touched.
//
// How: the unix VFS lets a program replace the system calls it makes (xSetSystemCall). The
// replacements for open, access, stat, lstat, unlink and readlink are installed once, when the
// first route is made, for every connection of the process; a path that is no route's name goes
// to the call SQLite had before, so other databases are reached by path as they always were. The
// folder SQLite opens to sync a removal is opened through "open" too. (mkdir and rmdir serve only
// the dot-file locking VFS, which nothing here uses.)
//
// A route must outlive the connection that uses it: its -wal and -shm files are removed when it
// closes. sqlite3_db_filename answers the route's name, not the folder's path.
//
// Thread safety: any thread. The routes are kept under a lock; an operation copies what it needs
// out of it and makes its system call outside the lock, on a descriptor that stays open until it
// returns.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "fs/beneath.h"

namespace storloom::fs {

class SqliteRoute {
 public:
  // Routes nothing.
  SqliteRoute() = default;
  // A route to `folder` through a duplicate of its descriptor, until the route ends. Fails when
  // the descriptor cannot be duplicated or SQLite cannot take the replacements (not_supported).
  static std::expected<SqliteRoute, std::error_code> through(const HeldFolder& folder);

  // The name to hand SQLite for the file `name` (one plain name) of the held folder.
  std::filesystem::path file(std::string_view name) const;

  SqliteRoute(SqliteRoute&& other) noexcept;
  SqliteRoute& operator=(SqliteRoute&& other) noexcept;
  SqliteRoute(const SqliteRoute&) = delete;
  SqliteRoute& operator=(const SqliteRoute&) = delete;
  ~SqliteRoute();

 private:
  explicit SqliteRoute(std::uint64_t id) : id_(id) {}
  void end();

  // 0: no route.
  std::uint64_t id_ = 0;
};

// One routed file operation, for tests: its name as SQLite's system-call table has it ("open",
// "access", "stat", "lstat", "unlink", "readlink"), the route's name SQLite used, and whether the
// operation is done (the hook runs before it, with done false, and after it).
struct SqliteFileEvent {
  std::string_view operation;
  std::string_view path;
  bool done = false;
};
using SqliteFileHook = std::function<void(const SqliteFileEvent&)>;

// For tests: installs `hook` for its lifetime, to run around each routed operation on any thread
// (never around one that goes by path), and removes it again. No hook is installed otherwise. The
// hook may change the file system by path, but must not use SQLite.
class ScopedSqliteFileHook {
 public:
  explicit ScopedSqliteFileHook(SqliteFileHook hook);
  ~ScopedSqliteFileHook();
  ScopedSqliteFileHook(const ScopedSqliteFileHook&) = delete;
  ScopedSqliteFileHook& operator=(const ScopedSqliteFileHook&) = delete;
};

}  // namespace storloom::fs
