#include "fs/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace storloom::fs {
namespace {

FileOps& real_ops() {
  // Never destroyed: detached threads (an AI agent's connection finishing its answer) may still
  // close a descriptor while static objects are destroyed at the end of a test program.
  static auto* ops = new FileOps();
  return *ops;
}

std::atomic<FileOps*>& installed() {
  static std::atomic<FileOps*> ops{&real_ops()};
  return ops;
}

}  // namespace

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::expected<int, std::error_code> FileOps::create_exclusive(const std::filesystem::path& path,
                                                              mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

std::expected<int, std::error_code> FileOps::open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

std::expected<std::size_t, std::error_code> FileOps::read_at(int fd, void* buffer, std::size_t size,
                                                             off_t offset) {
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

std::error_code FileOps::flush(int fd) {
  if (::fsync(fd) != 0) return last_error();
  return {};
}

std::error_code FileOps::close(int fd) {
  if (::close(fd) != 0) return last_error();
  return {};
}

std::error_code FileOps::rename(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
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
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      result = last_error();
      break;
    }
  }
  if (::close(fd) != 0 && !result) result = last_error();
  return result;
}

FileOps& file_ops() { return *installed().load(std::memory_order_acquire); }

ScopedFileOps::ScopedFileOps(FileOps& ops)
    : previous_(installed().exchange(&ops, std::memory_order_acq_rel)) {}

ScopedFileOps::~ScopedFileOps() { installed().store(previous_, std::memory_order_release); }

}  // namespace storloom::fs
