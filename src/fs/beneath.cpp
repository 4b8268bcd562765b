/*
 * Reaches files and folders below a root by walking from one open descriptor to the next, so that
 * each name is looked up in a folder already held. The root is opened first, then
 * open_folder_beneath descends from it; reading, removing and HeldFolder build on that walk or on
 * a single lookup beneath an open folder. Failures travel back as error codes, the first one met
 * ending the work. HeldFolder keeps its root and relative path beside the descriptor, so that
 * after open() the same walk can be repeated and its end compared with the folder held.
 */
#include "fs/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

#include "fs/file_ops.h"
#include "fs/folders.h"

namespace storloom::fs {
namespace {

constexpr mode_t kFolderMode = 0777;

std::error_code code(std::errc value) { return std::make_error_code(value); }

// Both numbers are needed: inode numbers are unique only within one device. The callers compare
// files that are open, and an open file's inode number cannot pass to a new file.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::expected<std::vector<std::string>, std::error_code> names_in_folder(int dir) {
  // The listing gets an open of its own, with its own read position (a duplicate of `dir` would
  // share the position, and a second listing would find nothing): closedir closes it.
  auto listing = file_ops().open_beneath(dir, ".", O_RDONLY | O_DIRECTORY, 0);
  if (!listing) return std::unexpected(listing.error());
  OpenDir stream(::fdopendir(*listing));
  // fdopendir takes over the descriptor only when it succeeds, so here it must still be closed.
  // The error is saved first because close may overwrite errno.
  if (!stream) {
    const std::error_code error = last_error();
    (void)file_ops().close(*listing);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart. It is
  // cleared before each call, since the work in the loop body may set it too.
  errno = 0;
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string name(entry->d_name);
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  if (errno != 0) return std::unexpected(last_error());
  return names;
}

std::expected<Descriptor, std::error_code> open_root_folder(const std::filesystem::path& root) {
  auto opened = file_ops().open_folder(root);
  if (!opened) return std::unexpected(opened.error());
  return Descriptor(*opened);
}

std::expected<Descriptor, std::error_code> open_folder_beneath(
    int dir, const std::filesystem::path& relative, bool create) {
  FileOps& ops = file_ops();
  // No O_NOFOLLOW: with O_DIRECTORY it would answer a link with ENOTDIR, while open_beneath's
  // own rule answers every link, at the end too, with ELOOP.
  auto opened = ops.open_beneath(dir, ".", O_RDONLY | O_DIRECTORY, 0);
  if (!opened) return std::unexpected(opened.error());
  Descriptor current(*opened);
  for (const std::filesystem::path& part : relative) {
    const std::string& name = part.native();
    // Iterating a path with a trailing slash ends in an empty part ("a/b/" gives "a", "b", ""),
    // which names no further folder.
    if (name.empty() || name == ".") continue;
    auto next = ops.open_beneath(current.get(), name, O_RDONLY | O_DIRECTORY, 0);
    // With only "a" present and "a/b" wanted, "a" opens, "b" answers ENOENT, is made inside the
    // open "a" and is opened by a second lookup.
    if (!next && create && next.error() == std::errc::no_such_file_or_directory) {
      const std::error_code made = ops.make_folder_at(current.get(), name, kFolderMode);
      // Another process or thread may make the folder between the failed open and this call. That
      // is accepted, and the open below decides whether what is there now is a folder.
      if (made && made != std::errc::file_exists) return std::unexpected(made);
      next = ops.open_beneath(current.get(), name, O_RDONLY | O_DIRECTORY, 0);
    }
    if (!next) return std::unexpected(next.error());
    current = Descriptor(*next);
  }
  return current;
}

std::expected<RegularFile, std::error_code> open_regular_beneath(
    int dir, const std::filesystem::path& relative) {
  // O_NONBLOCK keeps the open of a pipe without a writer from waiting. The kind of file is judged
  // afterwards from the open descriptor, so a name replaced in between cannot change the answer.
  auto opened = file_ops().open_beneath(dir, relative, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
  if (!opened) return std::unexpected(nonblocking_open_error(opened.error()));
  RegularFile file{Descriptor(*opened), {}};
  if (::fstat(file.fd.get(), &file.status) != 0) return std::unexpected(last_error());
  if (std::error_code error = not_regular_error(file.status)) return std::unexpected(error);
  return file;
}

std::expected<std::string, std::error_code> read_regular_beneath(
    const std::filesystem::path& root, const std::filesystem::path& relative) {
  auto folder = open_root_folder(root);
  if (!folder) return std::unexpected(folder.error());
  auto file = open_regular_beneath(folder->get(), relative);
  if (!file) return std::unexpected(file.error());
  std::string content;
  if (std::error_code error = read_to_end(file->fd.get(), content)) {
    return std::unexpected(error);
  }
  return content;
}

std::error_code remove_tree_beneath(int dir, const std::string& name) {
  // Keeps every call below on a direct entry of `dir`. The recursion passes this check because
  // names_in_folder leaves out "." and "..".
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return code(std::errc::invalid_argument);
  }
  FileOps& ops = file_ops();
  struct stat status {};
  if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    const std::error_code error = last_error();
    // Counting a missing entry as success also covers one that vanished after the parent folder
    // was listed.
    return error == std::errc::no_such_file_or_directory ? std::error_code() : error;
  }
  if (!S_ISDIR(status.st_mode)) return ops.remove_at(dir, name);
  auto opened = ops.open_beneath(dir, name, O_RDONLY | O_DIRECTORY, 0);
  if (!opened) return opened.error();
  const Descriptor folder(*opened);
  // The names are collected in full before anything is removed, because deleting while reading a
  // directory stream can disturb what it still returns. One folder descriptor stays open for each
  // level of depth.
  auto names = names_in_folder(folder.get());
  if (!names) return names.error();
  for (const std::string& entry : *names) {
    // The first failure stops the removal and leaves the rest in place; what is already gone stays
    // gone, and a later call goes on with the remainder.
    if (std::error_code error = remove_tree_beneath(folder.get(), entry)) return error;
  }
  return ops.remove_folder_at(dir, name);
}

std::expected<Descriptor, std::error_code> open_folder_below_root(
    const std::filesystem::path& root, const std::filesystem::path& relative, bool create) {
  auto base = open_root_folder(root);
  if (!base) return std::unexpected(base.error());
  // The answer is a descriptor of its own even for an empty `relative`, so it outlives `base`.
  return open_folder_beneath(base->get(), relative, create);
}

std::error_code make_folder_beneath(const std::filesystem::path& root,
                                    const std::filesystem::path& relative) {
  auto made = open_folder_below_root(root, relative, true);
  return made ? std::error_code() : made.error();
}

std::error_code remove_file_beneath(const std::filesystem::path& root,
                                    const std::filesystem::path& relative) {
  const std::string name = relative.filename().native();
  if (relative.is_absolute() || name.empty() || name == "." || name == "..") {
    return code(std::errc::invalid_argument);
  }
  // For a bare name such as "x" the parent path is empty, and the walk answers the root itself.
  // Without `create`, a missing folder is an error and is not made just to find nothing in it.
  auto folder = open_folder_below_root(root, relative.parent_path(), false);
  if (!folder) return folder.error();
  return file_ops().remove_at(folder->get(), name);
}

// path_ is built from the members, not from the parameters, which have been moved from by then.
// This relies on root_ and relative_ being declared before path_ in the class.
HeldFolder::HeldFolder(std::filesystem::path root, std::filesystem::path relative, Descriptor fd)
    : root_(std::move(root)),
      relative_(std::move(relative)),
      path_(root_ / relative_),
      fd_(std::move(fd)) {}

std::expected<HeldFolder, std::error_code> HeldFolder::open(const std::filesystem::path& root,
                                                            const std::filesystem::path& relative,
                                                            const std::vector<std::string>& names) {
  auto base = open_root_folder(root);
  if (!base) return std::unexpected(base.error());
  auto folder = open_folder_beneath(base->get(), relative, true);
  if (!folder) return std::unexpected(folder.error());
  for (const std::string& name : names) {
    struct stat status {};
    if (::fstatat(folder->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(last_error());
    }
    if (S_ISLNK(status.st_mode)) {
      return std::unexpected(code(std::errc::too_many_symbolic_link_levels));
    }
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
      return std::unexpected(code(std::errc::not_supported));
    }
  }
  return HeldFolder(root, relative, std::move(*folder));
}

std::error_code HeldFolder::still_there() const {
  auto base = open_root_folder(root_);
  if (!base) return base.error();
  // `create` is false so that a folder that has gone is reported as missing, not made anew by the
  // check.
  auto again = open_folder_beneath(base->get(), relative_, false);
  if (!again) return again.error();
  struct stat held {};
  struct stat now {};
  if (::fstat(fd_.get(), &held) != 0 || ::fstat(again->get(), &now) != 0) return last_error();
  return same_file(held, now) ? std::error_code() : code(std::errc::too_many_symbolic_link_levels);
}

std::error_code HeldFolder::still_holds(std::string_view name, int file) const {
  if (std::error_code error = still_there()) return error;
  struct stat entry {};
  struct stat opened {};
  // The name is copied because a string_view need not end in a null byte. The second call is
  // skipped when the first fails, so errno belongs to the call that failed.
  if (::fstatat(fd_.get(), std::string(name).c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(file, &opened) != 0) {
    return last_error();
  }
  return same_file(entry, opened) ? std::error_code()
                                  : code(std::errc::too_many_symbolic_link_levels);
}

std::vector<std::string> database_file_names(const std::string& file) {
  return {file, file + "-journal", file + "-wal", file + "-shm"};
}

std::expected<std::filesystem::path, std::error_code> link_free_relative(
    const std::filesystem::path& root, const std::filesystem::path& resolved) {
  std::error_code error;
  // The part that exists is resolved and the rest appended. With root "/p" and "/p/link/new.txt",
  // where link leads to "/p/real", the answer is "real/new.txt"; were it to lead to "/q", the
  // relative path would be "../q/new.txt" and be refused.
  const std::filesystem::path reached = std::filesystem::weakly_canonical(resolved, error);
  if (error) return std::unexpected(error);
  std::filesystem::path relative = reached.lexically_relative(root);
  // The comparison is by text alone, which is why `root` must be canonical. The empty test comes
  // first, as an empty path has no first part to look at.
  if (relative.empty() || relative == "." || *relative.begin() == "..") {
    return std::unexpected(code(std::errc::cross_device_link));
  }
  return relative;
}

}  // namespace storloom::fs
