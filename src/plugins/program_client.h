// The probe of a starting plugin program: one HTTP/1.1 request to 127.0.0.1:{port}/storloom on a
// fresh connection and a bounded, lenient read of the reply. Written on the loopback socket: no
// redirects, no keep-alive, never a token. The send and the whole reply each have one deadline,
// so a peer that trickles bytes cannot hold a start longer than that. Any thread; nothing shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace storloom::plugins::process {

// Status 0 with an empty body: a connection was made but no usable reply came back.
struct LoopbackReply {
  std::uint16_t status = 0;
  std::string body;
  friend bool operator==(const LoopbackReply&, const LoopbackReply&) = default;
};

struct ExchangeTimes {
  std::chrono::milliseconds connect{200};
  std::chrono::milliseconds reply{2'000};
};

// None when no connection could be made. `poll_body` sends {"kind":"poll"} as JSON.
std::optional<LoopbackReply> exchange(std::uint16_t port, std::string_view method, bool poll_body,
                                      const ExchangeTimes& times = {});

// Whether the head declares chunked transfer.
bool is_chunked(std::string_view head);

struct ChunkedIncomplete {};
struct ChunkedInvalid {};
// The body of a chunked reply once its last chunk arrived.
using ChunkedResult = std::variant<std::string, ChunkedIncomplete, ChunkedInvalid>;
ChunkedResult decode_chunked(std::string_view bytes);

// The reply of a head's status line and the body; none when the line is not "HTTP/... code".
std::optional<LoopbackReply> parse_status_line(std::string_view head, std::string_view body);

}  // namespace storloom::plugins::process
