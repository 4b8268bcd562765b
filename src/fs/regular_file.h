// Opening a project file for reading: the one way every reader takes.
//
// Folders hold whatever sync clients, archives and other machines put there. A named pipe read
// in the usual way blocks until a writer comes, and a device node can stream without end, so a
// reader that trusted the name would freeze the main thread or a project's open. open_regular
// opens without blocking (O_NONBLOCK, which a regular file ignores), looks at the descriptor
// itself with fstat, and hands back only a regular file; links are followed, as before. A reader
// that must stay below a root and follow no link takes fs::open_regular_beneath (fs/beneath.h).
//
// The open goes through fs::file_ops(), so tests still count and fail it there.
//
// Thread safety: no state; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace storloom::fs {

// A descriptor that closes itself through fs::file_ops().
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  int release();
  void reset();

 private:
  int fd_ = -1;
};

struct RegularFile {
  Descriptor fd;
  // The status of the open descriptor (size and times of exactly what is read).
  struct stat status {};
};

// The failure of open_regular for anything that is not a regular file: a folder answers
// std::errc::is_a_directory, a pipe, socket or device std::errc::not_supported. Both read as
// "StorLoom could not read that file." through CommandError::from_io.
bool is_not_regular(const std::error_code& error);
// The failure open_regular answers for a file of this status; no error for a regular file. For
// readers that only look at a status (revision tokens), so they refuse what a read refuses.
std::error_code not_regular_error(const struct stat& status);

// The failure of an open that does not wait (O_NONBLOCK), as the openers of regular files answer
// it: open(2) refuses a socket, a device node with nothing behind it and, for writing, a pipe with
// no reader with ENXIO, which becomes std::errc::not_supported, as not_regular_error answers for
// them once open. Every other failure is kept.
std::error_code nonblocking_open_error(const std::error_code& error);

// Opens `path` read-only, non-blocking and close-on-exec, following links. A missing file is
// std::errc::no_such_file_or_directory, as from open(2).
std::expected<RegularFile, std::error_code> open_regular(const std::filesystem::path& path);

// Reads the open descriptor from offset 0 to its end through fs::file_ops() (pread, so the
// descriptor's own offset is left alone), retrying interrupted reads. `content` holds exactly
// the bytes read when it answers no error.
std::error_code read_to_end(int fd, std::string& content);
// The same, but stops after `most` bytes even when the file goes on (a reader with a limit reads
// one byte past it to learn that the file is larger).
std::error_code read_at_most(int fd, std::uint64_t most, std::string& content);

// The whole content of the open file when it holds at most `limit` bytes. A larger file answers
// std::errc::file_too_large, known from the descriptor's size before anything is read (or from
// the read, when the file grew since), and `content` is left empty.
std::error_code read_within(const RegularFile& file, std::uint64_t limit, std::string& content);

// open_regular, then read_to_end: the whole content of a regular file.
std::expected<std::string, std::error_code> read_regular(const std::filesystem::path& path);
// open_regular, then read_within: the whole content of a regular file of at most `limit` bytes.
std::expected<std::string, std::error_code> read_regular(const std::filesystem::path& path,
                                                         std::uint64_t limit);

}  // namespace storloom::fs
