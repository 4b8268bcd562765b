// FileOps: the one door through which the file writers reach the operating system.
//
// The base class is the real thing (POSIX calls, every descriptor opened close-on-exec). Tests
// derive from it, override the one call they want to fail, and install their object with
// ScopedFileOps; everything they do not override still touches the real file system.
//
// Each call is one system call (the opens for writing add an fstat(2), and an fcntl(2) on a
// regular file): no retry on EINTR, no loop over short transfers. The callers own those loops, so
// a test can hand them an interruption or a short write and watch them cope.
//
// Thread safety: the installed object is read through an atomic pointer; the real calls keep no
// state. Installing a replacement while another thread writes is for tests only, and the
// replacement must outlive every call that may reach it.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace storloom::fs {

class FileOps {
 public:
  virtual ~FileOps() = default;

  // open(2) write-only, O_CREAT | O_EXCL | O_CLOEXEC: fails with EEXIST when anything of that
  // name exists. The file-creation mask applies to `mode`.
  virtual std::expected<int, std::error_code> create_exclusive(const std::filesystem::path& path,
                                                               mode_t mode);
  // open(2) read-only, O_NONBLOCK | O_CLOEXEC: opening a pipe never waits for a writer. Readers
  // go through fs::open_regular, which refuses everything but a regular file.
  virtual std::expected<int, std::error_code> open_read(const std::filesystem::path& path);
  // openat(2) of `name` in the open folder `dir` (AT_FDCWD: a path), write-only for appending,
  // O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC: every write lands at the end, and a
  // link at the end answers ELOOP. Then fstat(2): anything but a regular file is closed and refused
  // as fs::not_regular_error answers it (a pipe with no reader, a socket: std::errc::not_supported
  // too), so the open never waits for a pipe's reader. O_NONBLOCK is cleared again on the file
  // answered. The file-creation mask applies to `mode`.
  virtual std::expected<int, std::error_code> open_append(int dir,
                                                          const std::filesystem::path& name,
                                                          mode_t mode);
  // open(2) of `path` for appending as open_append does, but links are followed (no O_NOFOLLOW)
  // and a device such as /dev/null is kept as well as a regular file: only what would hold a
  // write until its other end reads, a pipe (with or without a reader) or a socket, is closed and
  // refused, with std::errc::not_supported. For files in the user's own folders, where a link is
  // the user's choice; a project's files take open_append.
  virtual std::expected<int, std::error_code> open_append_following(
      const std::filesystem::path& path, mode_t mode);
  // open(2) write-only, O_NONBLOCK | O_CLOEXEC, of a file that exists (nothing is created), then
  // fstat(2): anything but a regular file is refused as open_append refuses it. O_NONBLOCK is
  // cleared again on the file answered.
  virtual std::expected<int, std::error_code> open_write(const std::filesystem::path& path);
  // One pread(2).
  virtual std::expected<std::size_t, std::error_code> read_at(int fd, void* buffer,
                                                              std::size_t size, off_t offset);
  // One write(2).
  virtual std::expected<std::size_t, std::error_code> write(int fd, const void* data,
                                                            std::size_t size);
  // ftruncate(2).
  virtual std::error_code truncate(int fd, off_t length);
  // futimens(2): sets the access and modification times to `modified`.
  virtual std::error_code set_times(int fd, const timespec& modified);
  // fsync(2): on Linux the full flush of data and metadata to the device.
  virtual std::error_code flush(int fd);
  // fdatasync(2): the file's data and what is needed to read it back (its size, its blocks) reach
  // the device; its times may not. Its name in a folder is the folder's flush.
  virtual std::error_code flush_data(int fd);
  virtual std::error_code close(int fd);
  // rename(2): an atomic replacement of `to` within one file system.
  virtual std::error_code rename(const std::filesystem::path& from,
                                 const std::filesystem::path& to);
  // unlink(2): never removes a folder.
  virtual std::error_code remove(const std::filesystem::path& path);
  // Opens the folder read-only (O_DIRECTORY | O_CLOEXEC), fsyncs it and closes it; the first
  // failure is answered.
  virtual std::error_code flush_folder(const std::filesystem::path& folder);

  // open(2) of a folder, read-only, O_DIRECTORY | O_CLOEXEC (links in `path` followed): ENOTDIR
  // for anything else. The start of every walk below a root (fs/beneath.h).
  virtual std::expected<int, std::error_code> open_folder(const std::filesystem::path& path);

  // Calls relative to an open folder, for writers and readers that must stay below it (the
  // backup run, and everything of fs/beneath.h).
  // openat2(2) with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS: `relative` is resolved inside `dir`
  // and no link is followed on the way or at the end (ELOOP; EXDEV for a way out). O_CLOEXEC is
  // added to `flags`; the file-creation mask applies to `mode`.
  virtual std::expected<int, std::error_code> open_beneath(int dir,
                                                           const std::filesystem::path& relative,
                                                           int flags, mode_t mode);
  // mkdirat(2) of one name in `dir`; the file-creation mask applies to `mode`.
  virtual std::error_code make_folder_at(int dir, const std::string& name, mode_t mode);
  // renameat(2) of `from` in `from_dir` to `to` in `to_dir` (a link is renamed, never followed).
  virtual std::error_code rename_at(int from_dir, const std::string& from, int to_dir,
                                    const std::string& to);
  // renameat(2) of two names in `dir`.
  std::error_code rename_at(int dir, const std::string& from, const std::string& to) {
    return rename_at(dir, from, dir, to);
  }
  // unlinkat(2) of one name in `dir`: never removes a folder.
  virtual std::error_code remove_at(int dir, const std::string& name);
  // unlinkat(2) with AT_REMOVEDIR of one name in `dir`: removes an empty folder only.
  virtual std::error_code remove_folder_at(int dir, const std::string& name);
  // fchmod(2).
  virtual std::error_code set_mode(int fd, mode_t mode);
  // ioctl(2) FICLONE: `to` shares `from`'s blocks (copy-on-write). EOPNOTSUPP, EINVAL and EXDEV
  // mean the volume or the pair cannot clone.
  virtual std::error_code clone(int from, int to);
  // One copy_file_range(2) from the descriptors' own offsets; 0 at the end of `from`.
  virtual std::expected<std::size_t, std::error_code> copy_range(int from, int to,
                                                                 std::size_t size);
};

// The installed operations: the real ones unless a test installed others.
FileOps& file_ops();

// Installs `ops` for its lifetime and puts back what was installed before.
class ScopedFileOps {
 public:
  explicit ScopedFileOps(FileOps& ops);
  ~ScopedFileOps();
  ScopedFileOps(const ScopedFileOps&) = delete;
  ScopedFileOps& operator=(const ScopedFileOps&) = delete;

 private:
  FileOps* previous_;
};

// Writes all of `content` through `ops`: a short write goes on with the rest, an interrupted
// one is repeated, one that makes no progress fails with std::errc::io_error.
std::error_code write_all(FileOps& ops, int fd, std::string_view content);
// ops.flush, repeated while it is interrupted.
std::error_code flush_all(FileOps& ops, int fd);
// ops.flush_data, repeated while it is interrupted.
std::error_code flush_data_all(FileOps& ops, int fd);

// The error code of the current errno.
std::error_code last_error();

}  // namespace storloom::fs
