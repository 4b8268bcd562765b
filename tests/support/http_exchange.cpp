/*
 * Performs one blocking exchange over a loopback socket, with a single deadline shared by
 * connecting, writing and reading.
 */
#include "support/http_exchange.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/deadline.h"
#include "platform/loopback.h"

namespace storloom::testing {

std::string http_exchange(std::uint16_t port, std::string_view request, bool shut) {
  const auto deadline = platform::Deadline::after(std::chrono::seconds(60));
  auto socket = platform::connect_loopback(port, deadline);
  if (!socket) {
    ADD_FAILURE() << "connect: " << socket.error().message();
    return {};
  }
  (void)socket->write_all(request, deadline);
  if (shut) socket->shutdown_write();
  std::string received;
  char chunk[65536];
  for (;;) {
    auto n = socket->read_some(chunk, deadline);
    // An error, the deadline and the peer's close all end the loop alike, so the caller gets
    // whatever arrived until then.
    if (!n || *n == 0) break;
    received.append(chunk, *n);
  }
  return received;
}

}  // namespace storloom::testing
