// TCP on the loopback interface (127.0.0.1) for the core's small local servers and their
// clients: the sign-in redirect, the agents' endpoint, plugin programs, the takes' listener.
//
// Every descriptor is close-on-exec and non-blocking; the waits are poll() against a time-out or
// a Deadline, so no call here blocks past what its caller allowed. Failures are the system's
// error codes (std::errc::timed_out when a deadline passes first). A listener or socket belongs
// to one thread at a time; moving it to another thread is fine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "fs/regular_file.h"
#include "platform/deadline.h"

namespace storloom::platform {

// One connected stream.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(fs::Descriptor fd) : fd_(std::move(fd)) {}

  // Reads what has arrived, at most buffer.size() bytes, waiting for bytes until the deadline.
  // 0 is the end of the stream.
  std::expected<std::size_t, std::error_code> read_some(std::span<char> buffer,
                                                        const Deadline& deadline);
  // Writes all of `bytes`. What the socket takes at once is written even when the deadline has
  // passed; only waiting for room stops at it.
  std::expected<void, std::error_code> write_all(std::string_view bytes, const Deadline& deadline);
  // Writes what the socket takes now, without waiting: the count written, 0 when it has no room.
  // For servers that wait for room in poll() themselves.
  std::expected<std::size_t, std::error_code> write_some(std::string_view bytes);
  // Tells the peer nothing more comes (a failure is of no use to the caller and is ignored).
  void shutdown_write();
  // Sends small writes at once (TCP_NODELAY); a failure is ignored.
  void set_no_delay();
  // Whether the peer is 127.0.0.0/8 or ::1; false when the system cannot say.
  bool peer_is_loopback() const;

  int fd() const { return fd_.get(); }

 private:
  fs::Descriptor fd_;
};

// A listening socket on 127.0.0.1, SO_REUSEADDR set.
class LoopbackListener {
 public:
  explicit LoopbackListener(fs::Descriptor fd, std::uint16_t port)
      : fd_(std::move(fd)), port_(port) {}

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }

  // The next connection, waiting for one up to `wait` (zero: only one already pending). None
  // when none came in that time. The connection is close-on-exec and non-blocking.
  std::expected<std::optional<LoopbackSocket>, std::error_code> accept(
      std::chrono::milliseconds wait);

 private:
  fs::Descriptor fd_;
  std::uint16_t port_;
};

// Listens on 127.0.0.1:`port` (0: a free port the system picks; port() tells which).
std::expected<LoopbackListener, std::error_code> listen_loopback(std::uint16_t port = 0,
                                                                 int backlog = 16);

// Connects to 127.0.0.1:`port`, giving up at the deadline.
std::expected<LoopbackSocket, std::error_code> connect_loopback(std::uint16_t port,
                                                                const Deadline& deadline);

}  // namespace storloom::platform
