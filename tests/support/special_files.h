// Named pipes and Unix sockets made inside a test's own folder, for the readers and walks that
// must never block on them or list them.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>

namespace storloom::testing {

// Makes a named pipe at `path` (its parent must exist); false when it could not.
inline bool make_fifo(const std::filesystem::path& path) {
  return ::mkfifo(path.c_str(), 0644) == 0;
}

// A Unix socket bound at a path: the file exists while the object lives (and after, until the
// folder goes).
class BoundSocket {
 public:
  explicit BoundSocket(const std::filesystem::path& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (fd_ < 0 || text.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// At `path` (its parent must exist), for as long as the object lives: a named pipe held open at
// both ends, so that an open of it fails or succeeds at once but never waits, or a bound Unix
// socket. made() tells whether it could be made.
class HeldSpecialFile {
 public:
  HeldSpecialFile(const std::filesystem::path& path, bool pipe) {
    if (!pipe) {
      socket_.emplace(path);
      return;
    }
    if (make_fifo(path)) pipe_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  ~HeldSpecialFile() {
    if (pipe_ >= 0) ::close(pipe_);
  }
  HeldSpecialFile(const HeldSpecialFile&) = delete;
  HeldSpecialFile& operator=(const HeldSpecialFile&) = delete;

  bool made() const { return socket_ ? socket_->bound() : pipe_ >= 0; }

 private:
  int pipe_ = -1;
  std::optional<BoundSocket> socket_;
};

}  // namespace storloom::testing
