/*
 * Opens a path without waiting, refuses it unless fstat shows a regular file, and reads it into a
 * string. Descriptor owns the open file and closes it through file_ops(), so early returns release
 * it. Both read_regular forms go through open_regular, then read_to_end or read_within, which
 * share the loop in read_at_most. A failed read leaves the content empty.
 */
#include "fs/regular_file.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "fs/file_ops.h"

namespace storloom::fs {
namespace {

// read_at_most keeps a buffer of this size, 64 KiB, on the stack, so raising it costs each calling
// thread stack space.
constexpr std::size_t kReadChunk = 1 << 16;

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // Without this check a self-move would close the descriptor and leave -1.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int Descriptor::release() { return std::exchange(fd_, -1); }

void Descriptor::reset() {
  // fd_ becomes -1 before the close runs, so a failed close is not tried again on a number that
  // may already belong to another file. Its error is dropped.
  if (fd_ >= 0) (void)file_ops().close(std::exchange(fd_, -1));
}

bool is_not_regular(const std::error_code& error) {
  return error == std::errc::is_a_directory || error == std::errc::not_supported;
}

std::error_code not_regular_error(const struct stat& status) {
  if (S_ISREG(status.st_mode)) return {};
  if (S_ISDIR(status.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  return std::make_error_code(std::errc::not_supported);
}

std::error_code nonblocking_open_error(const std::error_code& error) {
  // ENXIO comes from opening a socket, or a pipe for writing with no reader. Mapping it lets
  // is_not_regular recognize these as well.
  if (error == std::errc::no_such_device_or_address) {
    return std::make_error_code(std::errc::not_supported);
  }
  return error;
}

std::expected<RegularFile, std::error_code> open_regular(const std::filesystem::path& path) {
  auto opened = file_ops().open_read(path);
  if (!opened) return std::unexpected(nonblocking_open_error(opened.error()));
  RegularFile file{Descriptor(*opened), {}};
  // last_error() is evaluated before `file` is destroyed, so the close cannot replace fstat's
  // errno.
  if (::fstat(file.fd.get(), &file.status) != 0) return std::unexpected(last_error());
  if (std::error_code error = not_regular_error(file.status)) return std::unexpected(error);
  return file;
}

std::error_code read_at_most(int fd, std::uint64_t most, std::string& content) {
  FileOps& ops = file_ops();
  content.clear();
  // Each read goes to a chunk of its own and is appended: the content grows by what was read, so
  // a small file is neither padded to a chunk nor copied again by the read that finds its end.
  std::array<char, kReadChunk> chunk;
  while (content.size() < most) {
    // The minimum is taken in 64 bits before narrowing, as read_to_end passes the largest value.
    // With `most` at 70000, the first read asks for 65536 bytes and, if filled, the next for 4464.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, most - content.size()));
    // The offset is what has been gathered so far, so short and interrupted reads carry on
    // correctly whatever the descriptor's own offset is.
    auto got = ops.read_at(fd, chunk.data(), want, static_cast<off_t>(content.size()));
    if (!got) {
      if (got.error() == std::errc::interrupted) continue;
      content.clear();
      return got.error();
    }
    if (*got == 0) break;
    content.append(chunk.data(), *got);
  }
  return {};
}

std::error_code read_to_end(int fd, std::string& content) {
  return read_at_most(fd, std::numeric_limits<std::uint64_t>::max(), content);
}

std::error_code read_within(const RegularFile& file, std::uint64_t limit, std::string& content) {
  content.clear();
  const auto too_large = std::make_error_code(std::errc::file_too_large);
  // Refuses by the size seen at opening, before anything is read.
  if (static_cast<std::uint64_t>(file.status.st_size) > limit) return too_large;
  // One byte past the limit tells a file that grew since from one that ends there.
  const std::uint64_t most = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  // With a limit of 100, up to 101 bytes are read: 100 pass and 101 are too large. At the largest
  // limit, adding one would wrap to 0 and read nothing.
  if (std::error_code error = read_at_most(file.fd.get(), most, content)) return error;
  if (content.size() > limit) {
    content.clear();
    return too_large;
  }
  return {};
}

std::expected<std::string, std::error_code> read_regular(const std::filesystem::path& path) {
  auto file = open_regular(path);
  if (!file) return std::unexpected(file.error());
  std::string content;
  if (std::error_code error = read_to_end(file->fd.get(), content)) {
    return std::unexpected(error);
  }
  return content;
}

std::expected<std::string, std::error_code> read_regular(const std::filesystem::path& path,
                                                         std::uint64_t limit) {
  auto file = open_regular(path);
  if (!file) return std::unexpected(file.error());
  std::string content;
  if (std::error_code error = read_within(*file, limit, content)) return std::unexpected(error);
  return content;
}

}  // namespace storloom::fs
