// Files below a root folder, reached without following a link: the one rule for every write below
// a project root, a folder the user chose or the plugins folder, and for the reads that must stay
// there too.
//
// A root is opened as named: a link in the root's own path is followed, because the root is the
// folder the user chose (or the application's own). Below it every name is looked up through
// FileOps::open_beneath, one folder at a time: no link is followed on the way or at the end (a
// link, dangling or not, answers ELOOP) and no lookup leaves the root (EXDEV). Missing folders are
// made one name at a time in the folder just opened. So a link planted below a root, wherever it
// points, fails that read or write, and nothing outside the root is read, created, written or
// removed.
//
// The writers that use this rule are fs::write_atomic_beneath and fs::write_rising_beneath
// (atomic_file.h). A program that can only name its files by path (SQLite, which also makes its
// -wal and -shm files by name later) gets a HeldFolder: the folder made and opened beneath the
// root, the names it will use checked to be no link and no pipe (or other special file) before it
// opens them, and the path checked again afterwards to still lead, link-free, to the folder held;
// SQLite's own operations on those files are made on the held descriptor (fs/sqlite_route.h). A
// project file named by the window is first resolved by paths::resolve_in_project, which lets a
// link lead to another place inside the project; such a path reaches the writers through
// fs::link_free_relative, which resolves the links of its existing part once more and answers the
// place they lead to, so the write itself follows none.
//
// Thread safety: no state; any thread. All system access goes through fs::file_ops().
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fs/regular_file.h"

namespace storloom::fs {

// Opens the folder `root` read-only (links in its path followed): ENOTDIR when it is something
// else than a folder.
std::expected<Descriptor, std::error_code> open_root_folder(const std::filesystem::path& root);

// Opens the folder `relative` below the open folder `dir`, one name at a time and never through a
// link; with `create`, a missing folder is made (0777 less the mask). The empty path and "." open
// `dir` itself again. A name that is a file answers ENOTDIR, a link ELOOP, a ".." that would leave
// `dir` EXDEV.
std::expected<Descriptor, std::error_code> open_folder_beneath(
    int dir, const std::filesystem::path& relative, bool create);

// fs::open_regular below the open folder `dir`: read-only and non-blocking, no link followed
// (ELOOP for a link, at the end or on the way); a folder answers std::errc::is_a_directory and a
// pipe, socket or device std::errc::not_supported, as open_regular does.
std::expected<RegularFile, std::error_code> open_regular_beneath(
    int dir, const std::filesystem::path& relative);

// open_root_folder, open_regular_beneath, then read_to_end: the whole content of a regular file
// below `root`.
std::expected<std::string, std::error_code> read_regular_beneath(
    const std::filesystem::path& root, const std::filesystem::path& relative);

// Removes the entry `name` of the open folder `dir` with everything below it. A link or a file is
// removed itself, never what a link points at; a folder is emptied through descriptors opened
// beneath it and then removed. Nothing there is success; a `name` that is not one plain name
// (empty, ".", ".." or holding "/") is EINVAL.
std::error_code remove_tree_beneath(int dir, const std::string& name);

// The names in the open folder `dir` ("." and ".." left out), in no particular order. Each call
// lists the folder from its start through an open of its own.
std::expected<std::vector<std::string>, std::error_code> names_in_folder(int dir);

// open_root_folder, then open_folder_beneath: the folder `relative` below `root`, open; with
// `create`, missing folders are made (one at a time, never through a link).
std::expected<Descriptor, std::error_code> open_folder_below_root(
    const std::filesystem::path& root, const std::filesystem::path& relative, bool create);

// open_folder_below_root with `create`: makes the folder `relative` below `root` and answers the
// first failure.
std::error_code make_folder_beneath(const std::filesystem::path& root,
                                    const std::filesystem::path& relative);

// Removes the entry `relative` below `root` that is not a folder (a link is removed itself): its
// folder is opened below the root without following a link, and the last name is unlinked there
// (FileOps::remove_at). Nothing there, or no such folder, is ENOENT; a folder is not removed
// (EISDIR); a `relative` without a plain last name is EINVAL.
std::error_code remove_file_beneath(const std::filesystem::path& root,
                                    const std::filesystem::path& relative);

// A folder below a root, made and opened beneath it, for code that must name the files in it by
// path. path() is root / relative: `root` must be canonical (no link anywhere in it), so that a
// program refusing every link on a path (SQLITE_OPEN_NOFOLLOW) accepts it. The descriptor stays
// open as long as the object lives.
class HeldFolder {
 public:
  // Makes and opens the folder `relative` below `root` (open_folder_beneath with `create`), then
  // looks at each of `names` in it without following it: a link is refused with ELOOP (a file
  // opened by name later must not lead elsewhere), a pipe, socket or device with not_supported (a
  // program that opens a pipe by name may wait on it for ever). Nothing there, a regular file or
  // a folder (which the program fails to open without waiting) is fine. One look before the open:
  // something put under a name after it is not seen here.
  static std::expected<HeldFolder, std::error_code> open(
      const std::filesystem::path& root, const std::filesystem::path& relative,
      const std::vector<std::string>& names = {});

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // After an open by path: ELOOP unless root / relative, reached again beneath the root without
  // following a link, is still the folder held (same device and inode). A link put on the way
  // since open() fails here, so the caller drops what it opened before it writes.
  std::error_code still_there() const;
  // still_there, and ELOOP unless the entry `name` of the folder, not followed, is the file open
  // as `file` (same device and inode).
  std::error_code still_holds(std::string_view name, int file) const;

 private:
  HeldFolder(std::filesystem::path root, std::filesystem::path relative, Descriptor fd);

  std::filesystem::path root_;
  std::filesystem::path relative_;
  std::filesystem::path path_;
  Descriptor fd_;
};

// The names SQLite opens by path for the database `file` in its folder: the file, and its
// -journal, -wal and -shm companions. For HeldFolder::open.
std::vector<std::string> database_file_names(const std::string& file);

// For a path below the canonical `root` (as paths::resolve_in_project answers it): the same place
// relative to the root, with every link of the part that exists resolved, so that a writer that
// follows no link reaches the file the path named. EXDEV when that place is not below the root
// (a link changed since the path was resolved); the root itself is not below it.
std::expected<std::filesystem::path, std::error_code> link_free_relative(
    const std::filesystem::path& root, const std::filesystem::path& resolved);

}  // namespace storloom::fs
