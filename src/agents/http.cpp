/*
 * Turns the endpoint's own answers into HTTP bytes and judges single header values. A refusal goes
 * through error_response, which wraps its text in a JSON-RPC error, and to_bytes then lays the
 * Response out for the wire. The header checks each look at one value and keep no state.
 * bearer_key hands back a view into its argument, so the request's text must outlive the key.
 */
#include "agents/http.h"

#include <fmt/format.h>

#include <limits>

#include "text/ascii.h"

namespace storloom::agents::http {
namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         text::equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// The id is null because no request id is at hand here. Doubled braces in the format string come
// out single, and the message is appended afterwards, so fmt never reads it as a format.
Response error_response(int status, int code, std::string_view message) {
  // The message texts hold no character that needs escaping, but the writer escapes anyway.
  std::string body =
      fmt::format(R"({{"jsonrpc":"2.0","id":null,"error":{{"code":{},"message":")", code);
  // Only the quote and the backslash are escaped, so a message must not hold control characters
  // such as a line break.
  for (char c : message) {
    if (c == '"' || c == '\\') body += '\\';
    body += c;
  }
  body += "\"}}";
  return Response{.status = status, .headers = {}, .body = std::move(body)};
}

}  // namespace

std::string to_bytes(const Response& response) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status,
                                platform::http::reason_phrase(response.status));
  // A body that is present but empty still gets a Content-Type; a missing one gets only a length
  // of 0.
  if (response.body) out += "Content-Type: application/json\r\n";
  out += fmt::format("Content-Length: {}\r\n", response.body ? response.body->size() : 0);
  out += "Cache-Control: no-store\r\nConnection: close\r\n";
  // Names and values are copied as they stand, so neither may hold a line break, which would end
  // the header early.
  for (const auto& [name, value] : response.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  if (response.body) out += *response.body;
  return out;
}

Response refusal(Refusal refusal, std::uint16_t port) {
  // kRefused goes with the 401 and 403 answers, kServer with all the others.
  constexpr int kServer = -32000;
  constexpr int kRefused = -32001;
  switch (refusal) {
    case Refusal::kTooMany:
      return error_response(503, kServer,
                            "StorLoom is answering too many requests. Try again in a moment.");
    case Refusal::kTimedOut:
      return error_response(408, kServer, "StorLoom stopped waiting for the rest of that message.");
    case Refusal::kBadRequest:
      return error_response(400, kServer, "StorLoom did not understand that request.");
    case Refusal::kNotFound:
      return error_response(404, kServer, "StorLoom answers AI agents at /mcp only.");
    case Refusal::kNotPost: {
      // HTTP asks a 405 to name the allowed methods in Allow, just as the 401 below needs its
      // WWW-Authenticate.
      Response response = error_response(405, kServer, "Send messages to StorLoom with POST.");
      response.headers.emplace_back("Allow", "POST");
      return response;
    }
    case Refusal::kWrongHost:
      return error_response(
          403, kRefused,
          fmt::format("StorLoom answers only requests addressed to 127.0.0.1:{} or localhost:{}.",
                      port, port));
    case Refusal::kWebPage:
      return error_response(403, kRefused, "StorLoom does not answer requests from web pages.");
    case Refusal::kUnknownKey: {
      Response response = error_response(
          401, kRefused, "StorLoom does not know this key. Make a new one in Settings, AI agents.");
      response.headers.emplace_back("WWW-Authenticate", "Bearer");
      return response;
    }
    case Refusal::kSwitchedOff:
      return error_response(
          403, kRefused,
          "AI agents are turned off for this project. Turn them on in Settings, AI agents.");
    case Refusal::kNoLength:
      return error_response(411, kServer, "Send the message with a Content-Length header.");
    case Refusal::kTooLarge:
      return error_response(413, kServer, "That message is too large for StorLoom.");
    case Refusal::kCutShort:
      return error_response(400, kServer, "That message was cut short.");
    case Refusal::kNotUtf8:
      return error_response(400, kServer,
                            "StorLoom reads messages as UTF-8 text, and this one is not.");
    case Refusal::kNoAnswer:
      return error_response(504, kServer, "StorLoom took too long to answer.");
    case Refusal::kStopped:
      return error_response(503, kServer, "StorLoom has no project open.");
    case Refusal::kWindowUnreachable:
      return error_response(503, kServer, "StorLoom could not pass that message to its window.");
  }
  // Reached only by a value outside the enumerators. With no default label above, the compiler can
  // warn when a new Refusal has no case.
  return error_response(400, kServer, "StorLoom did not understand that request.");
}

bool is_loopback_host(std::string_view host, std::uint16_t port) {
  // The port must be there and match: for port 8080, "localhost:8080" passes, while "localhost"
  // and "localhost:80" do not.
  const std::string suffix = ":" + std::to_string(port);
  return text::equals_ignoring_case(host, "127.0.0.1" + suffix) ||
         text::equals_ignoring_case(host, "localhost" + suffix);
}

bool is_loopback_origin(std::string_view origin, std::uint16_t port) {
  constexpr std::string_view kScheme = "http://";
  return starts_with_ignoring_case(origin, kScheme) &&
         is_loopback_host(origin.substr(kScheme.size()), port);
}

std::optional<std::string_view> bearer_key(std::string_view authorization) {
  const auto space = authorization.find(' ');
  if (space == std::string_view::npos ||
      !text::equals_ignoring_case(authorization.substr(0, space), "bearer")) {
    return std::nullopt;
  }
  // Trimming also takes up extra spaces after the first, so "Bearer  abc" gives "abc"; spaces
  // inside the key stay.
  std::string_view key = platform::http::trim(authorization.substr(space + 1), " \t\r\n\f\v");
  if (key.empty()) return std::nullopt;
  return key;
}

bool is_continue_expectation(std::string_view expect) {
  return text::equals_ignoring_case(expect, "100-continue");
}

std::optional<std::uint64_t> content_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  // Overflow is only noted, so the remaining characters are still checked: a long number with a
  // letter at its end is none, not UINT64_MAX.
  bool overflow = false;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so length never wraps. At 1844674407370955161 a next digit of 5
    // still fits, since (max - 5) / 10 is that same number; a 6 lowers the bound by one and
    // overflows.
    if (length > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    if (!overflow) length = length * 10 + digit;
  }
  return overflow ? std::numeric_limits<std::uint64_t>::max() : length;
}

// The listener also passes the error of an accept thread that could not start.
std::string listen_problem(const std::error_code& error, std::uint16_t port) {
  if (error == std::errc::permission_denied) {
    return fmt::format("StorLoom is not allowed to use port {} on this Mac.", port);
  }
  if (error == std::errc::address_in_use) {
    return fmt::format("Another program on this Mac is using port {}.", port);
  }
  return fmt::format("StorLoom could not listen for AI agents on port {}.", port);
}

}  // namespace storloom::agents::http
