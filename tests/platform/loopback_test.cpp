/*
 * Covers deadlines first and then the loopback sockets that use them, with both ends of each
 * connection in this process. The socket tests listen on a port chosen by the system, connect to
 * it, accept the other end and then read or write under a deadline. An accept that finds no one in
 * time succeeds with an empty value, whereas a read or write that runs out of time fails with
 * timed_out.
 */
#include "platform/loopback.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "platform/deadline.h"

namespace storloom::platform {
namespace {

using namespace std::chrono_literals;

TEST(Deadline, SpansAtAndPastTheClocksEdges) {
  EXPECT_TRUE(Deadline::after_millis(0).passed());
  EXPECT_TRUE(Deadline::after_millis(-5).passed());
  EXPECT_EQ(Deadline::after_millis(0).poll_timeout(), 0);
  // Too large to add to the clock: never, not a time in the past.
  for (std::int64_t huge : {std::numeric_limits<std::int64_t>::max(),
                            std::numeric_limits<std::int64_t>::max() / 1000}) {
    // The second span fits as milliseconds, about 9.2e15, but not as nanoseconds in 64 bits, so a
    // conversion to a finer clock would overflow.
    Deadline deadline = Deadline::after_millis(huge);
    EXPECT_TRUE(deadline.is_never()) << huge;
    EXPECT_FALSE(deadline.passed());
    // -1 makes poll wait without limit, while 0 makes it return at once.
    EXPECT_EQ(deadline.poll_timeout(), -1);
  }
  Deadline hour = Deadline::after(1h);
  EXPECT_FALSE(hour.is_never());
  EXPECT_FALSE(hour.passed());
  EXPECT_GT(hour.remaining(), 59min);
  EXPECT_EQ(hour.poll_timeout(), static_cast<int>(hour.remaining().count()));
  EXPECT_TRUE(hour.earliest(Deadline::after_millis(0)).passed());
  // Never gives way to any real deadline, and the result is never only when both are.
  EXPECT_FALSE(Deadline::never().earliest(hour).is_never());
  EXPECT_TRUE(Deadline::never().earliest(Deadline::never()).is_never());
}

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Loopback, ListenerIsCloseOnExecReusableAndOnAFreePort) {
  auto listener = listen_loopback();
  ASSERT_TRUE(listener) << listener.error().message();
  // A port of 0 would mean that the number the system chose was not read back.
  EXPECT_NE(listener->port(), 0);
  EXPECT_TRUE(close_on_exec(listener->fd()));
  int reuse = 0;
  socklen_t size = sizeof reuse;
  ASSERT_EQ(::getsockopt(listener->fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, &size), 0);
  EXPECT_NE(reuse, 0);
  // Nothing pending: no wait, or a short one, gives none.
  for (auto wait : {0ms, 20ms}) {
    auto none = listener->accept(wait);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
}

TEST(Loopback, RoundTripAndTheEndOfTheStream) {
  auto listener = listen_loopback();
  ASSERT_TRUE(listener);
  auto client = connect_loopback(listener->port(), Deadline::after(5s));
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE(close_on_exec(client->fd()));
  auto served = listener->accept(5s);
  ASSERT_TRUE(served && *served);
  LoopbackSocket& server = **served;
  EXPECT_TRUE(close_on_exec(server.fd()));

  // Larger than a socket's buffers, so the writer has to wait for room while the reader reads.
  const std::string big(4 << 20, 'x');
  // The writer needs its own thread: 4 MiB do not fit in the buffers, so writing and reading in
  // turn on one thread would stall.
  std::thread writer([&] { EXPECT_TRUE(client->write_all(big, Deadline::after(30s))); });
  std::string got;
  std::array<char, 65536> buffer{};
  while (got.size() < big.size()) {
    auto n = server.read_some(buffer, Deadline::after(30s));
    ASSERT_TRUE(n) << n.error().message();
    // Zero bytes mean the end of the stream, at which this loop would never reach its size.
    ASSERT_GT(*n, 0u);
    got.append(buffer.data(), *n);
  }
  writer.join();
  EXPECT_EQ(got, big);

  // Only the writing side is closed, which the peer sees as a read of zero bytes and not as an
  // error.
  client->shutdown_write();
  auto end = server.read_some(buffer, Deadline::after(5s));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(Loopback, ReadsAndWritesStopAtTheDeadline) {
  auto listener = listen_loopback();
  ASSERT_TRUE(listener);
  auto client = connect_loopback(listener->port(), Deadline::after(5s));
  ASSERT_TRUE(client);
  auto served = listener->accept(5s);
  ASSERT_TRUE(served && *served);

  std::array<char, 16> buffer{};
  auto silent = (*served)->read_some(buffer, Deadline::after(30ms));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), std::errc::timed_out);

  // A peer that never reads: the write fills the buffers, then gives up at the deadline.
  const std::string big(64 << 20, 'y');
  // 64 MiB is meant to exceed what both sockets buffer. The accepted end stays open in served, so
  // the write meets a full peer and not a closed one.
  auto stuck = client->write_all(big, Deadline::after(50ms));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), std::errc::timed_out);
}

TEST(Loopback, AClosedListenerRefusesConnections) {
  std::uint16_t port = 0;
  {
    auto listener = listen_loopback();
    ASSERT_TRUE(listener);
    // The number is kept because the listener closes at the end of this block, which leaves the
    // port with nobody listening.
    port = listener->port();
  }
  auto refused = connect_loopback(port, Deadline::after(5s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::connection_refused);
}

}  // namespace
}  // namespace storloom::platform
