/*
 * Opens, accepts and uses non-blocking TCP sockets on 127.0.0.1. The operations share one pattern:
 * try the system call first, and only when it would block wait in poll() for readiness, then try
 * again or, for a connect, fetch the outcome. Work that can be done at once therefore succeeds
 * even when no time is left. Listening and connecting produce the objects that own the
 * descriptors, and time-outs come back as timed_out, except in accept, where they are an empty
 * result.
 */
#include "platform/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

namespace storloom::platform {
namespace {

// Call it straight after the failing call, since a later system call may overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Port and address are stored in network byte order, hence the conversions.
sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Waits until `fd` is ready for `events` or the time-out ends. False on a time-out.
std::expected<bool, std::error_code> wait_ready(int fd, short events, int timeout_ms) {
  pollfd entry{.fd = fd, .events = events, .revents = 0};
  for (;;) {
    int n = ::poll(&entry, 1, timeout_ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// Fits a duration into the int that poll() takes. Negative waits become 0, because poll() reads a
// negative time-out as endless; with a 32-bit int, 3000000000 ms becomes 2147483647.
int poll_milliseconds(std::chrono::milliseconds wait) {
  if (wait.count() <= 0) return 0;
  return wait.count() > INT_MAX ? INT_MAX : static_cast<int>(wait.count());
}

}  // namespace

std::expected<std::size_t, std::error_code> LoopbackSocket::read_some(std::span<char> buffer,
                                                                      const Deadline& deadline) {
  // An empty buffer answers 0 without touching the socket, the same value as the end of the
  // stream, so callers who need to tell them apart must pass room for at least one byte.
  if (buffer.empty()) return 0;
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
    // Readiness is only a hint, so after the wait the loop goes back to recv(), which may again
    // find nothing and wait for what the deadline still allows.
    auto ready = wait_ready(fd_.get(), POLLIN, deadline.poll_timeout());
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(std::make_error_code(std::errc::timed_out));
  }
}

std::expected<void, std::error_code> LoopbackSocket::write_all(std::string_view bytes,
                                                               const Deadline& deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would by default end the process.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // A send may take only part: of 10 bytes with 4 taken, the next round sends the remaining 6.
      // On a failure the caller is not told how many bytes had already gone out.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
    auto ready = wait_ready(fd_.get(), POLLOUT, deadline.poll_timeout());
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(std::make_error_code(std::errc::timed_out));
  }
  return {};
}

std::expected<std::size_t, std::error_code> LoopbackSocket::write_some(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // One successful send is enough, even a partial one; the caller keeps the rest and offers it
    // again later.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(last_error());
  }
  return 0;
}

// Only the sending half is closed, so the peer sees the end of the stream while its answer can
// still be read.
void LoopbackSocket::shutdown_write() { (void)::shutdown(fd_.get(), SHUT_WR); }

void LoopbackSocket::set_no_delay() {
  int on = 1;
  (void)::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool LoopbackSocket::peer_is_loopback() const {
  // sockaddr_storage has room for either family; the family field then tells which structure to
  // read it as.
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &size) != 0) return false;
  if (peer.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

std::expected<std::optional<LoopbackSocket>, std::error_code> LoopbackListener::accept(
    std::chrono::milliseconds wait) {
  for (;;) {
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so both flags
    // are asked for here.
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return LoopbackSocket(fs::Descriptor(fd));
    switch (errno) {
      case EINTR:
      // A connection that went away before it was taken: look for the next one.
      case ECONNABORTED:
        continue;
      case EAGAIN:
#if EAGAIN != EWOULDBLOCK
      // Compiled only where the two values differ; equal ones would be duplicate case labels.
      case EWOULDBLOCK:
#endif
        // Leaves the switch, not the loop, and goes on to the wait below.
        break;
      default:
        return std::unexpected(last_error());
    }
    if (wait.count() <= 0) return std::nullopt;
    auto ready = wait_ready(fd_.get(), POLLIN, poll_milliseconds(wait));
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::nullopt;
    // Ready once: the next try takes it, or finds it gone and gives up without waiting again.
    wait = std::chrono::milliseconds(0);
  }
}

std::expected<LoopbackListener, std::error_code> listen_loopback(std::uint16_t port, int backlog) {
  fs::Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(last_error());
  int on = 1;
  // Must come before bind() to have an effect; it lets a restarted server take its port again
  // while old connections linger in TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected(last_error());
  }
  sockaddr_in address = loopback_address(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    return std::unexpected(last_error());
  }
  // For port 0 the system chooses during bind(), so the real number is read back from the socket.
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    return std::unexpected(last_error());
  }
  return LoopbackListener(std::move(fd), ntohs(bound.sin_port));
}

std::expected<LoopbackSocket, std::error_code> connect_loopback(std::uint16_t port,
                                                                const Deadline& deadline) {
  fs::Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(last_error());
  sockaddr_in address = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return LoopbackSocket(std::move(fd));
  }
  // In both cases the connection attempt goes on in the background, and calling connect() again
  // would not be the way to learn its result.
  if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(last_error());
  auto ready = wait_ready(fd.get(), POLLOUT, deadline.poll_timeout());
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::unexpected(std::make_error_code(std::errc::timed_out));
  // A socket also becomes writable when the attempt fails, so SO_ERROR holds the verdict: 0 when
  // connected, or a code such as ECONNREFUSED.
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
    return std::unexpected(last_error());
  }
  // The code comes from the socket option; errno is not set by a failure reported this way.
  if (error != 0) return std::unexpected(std::error_code(error, std::system_category()));
  return LoopbackSocket(std::move(fd));
}

}  // namespace storloom::platform
