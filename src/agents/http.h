// The AI agents endpoint's HTTP/1.1 pieces: the checks on a request's headers and the responses
// with their JSON-RPC error bodies (the request head itself is read by platform/http_head.h).
// One request per connection; the body is never parsed here. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/http_head.h"

namespace storloom::agents::http {

using platform::http::find_header;
using platform::http::Head;
using platform::http::kHeadLimit;
using platform::http::Lookup;
using platform::http::parse_head;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // extra, after the fixed ones
  std::optional<std::string> body;
};

// The wire form: status line, Content-Type (with a body), Content-Length, Cache-Control,
// Connection, the extra headers, a blank line, the body.
std::string to_bytes(const Response& response);

// Every answer the endpoint makes on its own, in the order its checks run.
enum class Refusal {
  kTooMany,
  kTimedOut,
  kBadRequest,
  kNotFound,
  kNotPost,
  kWrongHost,
  kWebPage,
  kUnknownKey,
  kSwitchedOff,
  kNoLength,
  kTooLarge,
  kCutShort,
  kNotUtf8,
  kNoAnswer,
  kStopped,
  kWindowUnreachable,
};

// Its status, JSON-RPC error body and extra header; `port` fills in the host refusal.
Response refusal(Refusal refusal, std::uint16_t port);

// "127.0.0.1:PORT" or "localhost:PORT", ASCII case ignored.
bool is_loopback_host(std::string_view host, std::uint16_t port);
// "http://" (any case) followed by a loopback host.
bool is_loopback_origin(std::string_view origin, std::uint16_t port);
// The key of "Bearer KEY" (the scheme in any case, one space, the rest trimmed); none when the
// value is not of that form or the key is empty.
std::optional<std::string_view> bearer_key(std::string_view authorization);
// "100-continue", ASCII case ignored.
bool is_continue_expectation(std::string_view expect);
// The Content-Length's value as a number; none when it is not all ASCII digits or is empty;
// UINT64_MAX when it does not fit.
std::optional<std::uint64_t> content_length(std::string_view value);

// The problem shown when the endpoint cannot listen on `port`.
std::string listen_problem(const std::error_code& error, std::uint16_t port);

}  // namespace storloom::agents::http
