/*
 * Turns POSIX calls into virtual methods that answer errno as an error code. Code elsewhere
 * reaches them through file_ops(), which reads an atomic pointer that ScopedFileOps swaps and
 * later restores. The opens for writing pass through kept_unless, which checks what was opened
 * before handing it out. write_all, flush_all and flush_data_all sit on top and supply the loops
 * that the single calls leave out.
 */
#include "fs/file_ops.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "fs/regular_file.h"

namespace storloom::fs {
namespace {

// Never destroyed: threads still running while the process exits may reach the operations.
FileOps& real_ops() {
  static FileOps* const ops = new FileOps;
  return *ops;
}

// A function-local static is set up on first use, so code that runs during static initialization
// finds the real operations installed.
std::atomic<FileOps*>& installed() {
  static std::atomic<FileOps*> ops{&real_ops()};
  return ops;
}

// The failure for anything a write may wait on (a pipe, a socket) or cannot go to (a folder); no
// error for a regular file or a device.
std::error_code would_wait_error(const struct stat& status) {
  if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
    return std::make_error_code(std::errc::not_supported);
  }
  return S_ISDIR(status.st_mode) ? std::make_error_code(std::errc::is_a_directory)
                                 : std::error_code();
}

// What an open with O_NONBLOCK answered (`fd`, or -1 with errno set), kept only when `refused`
// finds nothing against its status, with O_NONBLOCK cleared again; anything else is closed and
// refused with the error `refused` answers.
std::expected<int, std::error_code> kept_unless(int fd,
                                                std::error_code (*refused)(const struct stat&)) {
  // A write-only open of a pipe with no reader fails here already, so its error is translated to
  // match what a pipe that did open gets from `refused`.
  if (fd < 0) return std::unexpected(nonblocking_open_error(last_error()));
  struct stat status {};
  // The status comes from the open descriptor, not from the path, so the file checked is the file
  // kept even if the name is replaced meanwhile.
  std::error_code error = ::fstat(fd, &status) == 0 ? refused(status) : last_error();
  const int flags = error ? 0 : ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the whole set of status flags, so the flags just read are written back
  // without one bit. Setting 0 instead would drop O_APPEND.
  if (!error && (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) error = last_error();
  // The error was stored before the close below, which may change errno.
  if (error) {
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

}  // namespace

// Must run right after the failing call, since a later call may overwrite errno. The generic
// category lets callers compare the code with std::errc values.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::expected<int, std::error_code> FileOps::create_exclusive(const std::filesystem::path& path,
                                                              mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

std::expected<int, std::error_code> FileOps::open_read(const std::filesystem::path& path) {
  // O_NONBLOCK stays set on this descriptor, unlike on those from the opens for writing. It makes
  // no difference to reads of a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

std::expected<int, std::error_code> FileOps::open_append(int dir, const std::filesystem::path& name,
                                                         mode_t mode) {
  return kept_unless(
      ::openat(dir, name.c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode),
      not_regular_error);
}

std::expected<int, std::error_code> FileOps::open_append_following(
    const std::filesystem::path& path, mode_t mode) {
  return kept_unless(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, mode),
      would_wait_error);
}

std::expected<int, std::error_code> FileOps::open_write(const std::filesystem::path& path) {
  return kept_unless(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), not_regular_error);
}

std::expected<std::size_t, std::error_code> FileOps::read_at(int fd, void* buffer, std::size_t size,
                                                             off_t offset) {
  // pread leaves the descriptor's own offset alone, so a caller can repeat a read at the same
  // place. A count of 0 for a nonzero size is the end of the file.
  ssize_t n = ::pread(fd, buffer, size, offset);
  if (n < 0) return std::unexpected(last_error());
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, std::error_code> FileOps::write(int fd, const void* data,
                                                           std::size_t size) {
  ssize_t n = ::write(fd, data, size);
  if (n < 0) return std::unexpected(last_error());
  return static_cast<std::size_t>(n);
}

std::error_code FileOps::truncate(int fd, off_t length) {
  // The descriptor's offset does not move, so without O_APPEND the next write still goes to the
  // old position, even one past the new end.
  if (::ftruncate(fd, length) != 0) return last_error();
  return {};
}

std::error_code FileOps::set_times(int fd, const timespec& modified) {
  // futimens takes the access time first and the modification time second.
  const timespec times[2] = {modified, modified};
  if (::futimens(fd, times) != 0) return last_error();
  return {};
}

std::error_code FileOps::flush(int fd) {
  if (::fsync(fd) != 0) return last_error();
  return {};
}

std::error_code FileOps::flush_data(int fd) {
  if (::fdatasync(fd) != 0) return last_error();
  return {};
}

std::error_code FileOps::close(int fd) {
  if (::close(fd) != 0) return last_error();
  return {};
}

std::error_code FileOps::rename(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  // The new name is sure to survive a power loss only after the folder holding it is flushed too.
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code FileOps::remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

std::error_code FileOps::flush_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code result;
  // The descriptor never leaves this method, so an interrupted fsync has to be repeated here, not
  // by the caller.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      result = last_error();
      break;
    }
  }
  // A close error counts only when the fsync went well, so the earlier failure is the one
  // answered.
  if (::close(fd) != 0 && !result) result = last_error();
  return result;
}

std::error_code write_all(FileOps& ops, int fd, std::string_view content) {
  std::size_t done = 0;
  // If 10 bytes are given and the first write takes 4, the next asks for 6 from position 4. Empty
  // content makes no call and succeeds.
  while (done < content.size()) {
    auto written = ops.write(fd, content.data() + done, content.size() - done);
    if (!written) {
      if (written.error() == std::errc::interrupted) continue;
      return written.error();
    }
    // Without this, a write that keeps answering 0 would loop for ever.
    if (*written == 0) return std::make_error_code(std::errc::io_error);
    done += *written;
  }
  return {};
}

std::error_code flush_all(FileOps& ops, int fd) {
  for (;;) {
    std::error_code error = ops.flush(fd);
    // The empty code differs from interrupted as well, so success leaves the loop here too.
    if (error != std::errc::interrupted) return error;
  }
}

std::error_code flush_data_all(FileOps& ops, int fd) {
  for (;;) {
    std::error_code error = ops.flush_data(fd);
    if (error != std::errc::interrupted) return error;
  }
}

std::expected<int, std::error_code> FileOps::open_folder(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

std::expected<int, std::error_code> FileOps::open_beneath(int dir,
                                                          const std::filesystem::path& relative,
                                                          int flags, mode_t mode) {
  // Starts zeroed because openat2 refuses a struct whose unused parts are not zero.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  // syscall() sets errno and answers -1 on failure as the library wrappers do, so last_error()
  // works here. The struct's size tells the kernel which layout it is given.
  long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
  if (fd < 0) return std::unexpected(last_error());
  return static_cast<int>(fd);
}

std::error_code FileOps::make_folder_at(int dir, const std::string& name, mode_t mode) {
  if (::mkdirat(dir, name.c_str(), mode) != 0) return last_error();
  return {};
}

std::error_code FileOps::rename_at(int from_dir, const std::string& from, int to_dir,
                                   const std::string& to) {
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return last_error();
  return {};
}

std::error_code FileOps::remove_at(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0) return last_error();
  return {};
}

std::error_code FileOps::remove_folder_at(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return last_error();
  return {};
}

std::error_code FileOps::set_mode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return last_error();
  return {};
}

std::error_code FileOps::clone(int from, int to) {
  // The ioctl is made on the destination and takes the source as its argument, the reverse of this
  // method's parameter order.
  if (::ioctl(to, FICLONE, from) != 0) return last_error();
  return {};
}

std::expected<std::size_t, std::error_code> FileOps::copy_range(int from, int to,
                                                                std::size_t size) {
  // Null offsets make the kernel use and advance both descriptors' own offsets, so a caller goes
  // on by calling again. It may copy less than `size`.
  ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, size, 0);
  if (n < 0) return std::unexpected(last_error());
  return static_cast<std::size_t>(n);
}

// The acquire pairs with the release of the store that installed the object, so a thread that sees
// the pointer also sees the object fully built.
FileOps& file_ops() { return *installed().load(std::memory_order_acquire); }

// Scopes must end in reverse order. With A installed and then B, ending B puts A back and ending A
// puts back the real one. If A ended first, B's end would reinstall A after its lifetime.
ScopedFileOps::ScopedFileOps(FileOps& ops)
    : previous_(installed().exchange(&ops, std::memory_order_acq_rel)) {}

ScopedFileOps::~ScopedFileOps() { installed().store(previous_, std::memory_order_release); }

}  // namespace storloom::fs
