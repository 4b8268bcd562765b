// A raw HTTP client for the core's loopback servers: requests are bytes, answers the bytes
// received.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace storloom::testing {

// Sends `request` on a new connection to 127.0.0.1:`port` (then closes the sending side when
// `shut`) and reads until the peer ends the stream or 60 s pass.
std::string http_exchange(std::uint16_t port, std::string_view request, bool shut = false);

}  // namespace storloom::testing
