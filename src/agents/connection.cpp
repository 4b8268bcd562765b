/*
 * Serves one HTTP request per connection: reads the head, checks it, reads the body, forwards it
 * through the bridge and writes one response. One buffer carries the data throughout, first
 * collecting the head, then cut down to the body bytes that came with it and filled up to the
 * declared length. A single deadline, started when the request object is made, covers both reading
 * phases. Each step either lets the next one run or yields an outcome, and an empty outcome ends
 * the connection without a response.
 */
#include "agents/connection.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agents/http.h"
#include "platform/deadline.h"
#include "text/utf8.h"

namespace storloom::agents {
namespace {

using http::Lookup;
using http::Refusal;
using platform::Deadline;
using platform::LoopbackSocket;

constexpr std::size_t kHeadRead = 8192;
constexpr std::size_t kBodyRead = 65536;
constexpr std::size_t kDrainRead = 8192;
// Draining goes on while the count is at or below this, so 32 full reads of 8192 bytes, 262144 in
// all, end it.
constexpr std::size_t kDrainLimit = 262143;

// What one request comes to: an answer, or a close without one.
using Outcome = std::optional<http::Response>;

// One read against the request's deadline, no single wait longer than the read time-out: the
// count read (0 at the end of the stream), a time-out, or another error.
struct ReadResult {
  enum class Kind { kBytes, kTimedOut, kError } kind;
  std::size_t count = 0;
};

ReadResult read_once(LoopbackSocket& socket, std::span<char> into, const Deadline& deadline,
                     const ListenerConfig& config) {
  if (deadline.passed()) return {ReadResult::Kind::kTimedOut};
  // The nearer of the two limits applies: with 4 seconds left of the request and a read time-out
  // of 10, this read waits at most 4.
  auto n = socket.read_some(into, deadline.earliest(Deadline::after(config.read_timeout)));
  if (n) return {ReadResult::Kind::kBytes, *n};
  if (n.error() == std::errc::timed_out) return {ReadResult::Kind::kTimedOut};
  return {ReadResult::Kind::kError};
}

// Good for a single serve() call, since the deadline runs from construction and buffer_ is used up
// on the way. It borrows the socket, the configuration and the bridge, which must outlive it.
class Request {
 public:
  Request(LoopbackSocket& socket, const ListenerConfig& config, std::uint16_t port,
          AgentBridge& bridge)
      : socket_(socket),
        config_(config),
        port_(port),
        bridge_(bridge),
        deadline_(Deadline::after(config.request_deadline)) {}

  Outcome serve() {
    std::size_t head_end = 0;
    // The result has two levels: an empty outer optional means the head came whole, while an outer
    // value holding an empty Outcome means close without answering. read_body follows the same
    // convention.
    if (auto refused = read_head(head_end)) return *refused;
    auto head = http::parse_head(std::string_view(buffer_).substr(0, head_end));
    if (!head) return refuse(Refusal::kBadRequest);
    // Drops the head and the four bytes of its blank line, so with head_end at 120 the body starts
    // at old offset 124. The parsed head is still used after this, so it must not point into
    // buffer_.
    buffer_.erase(0, head_end + 4);
    return serve_head(*head);
  }

 private:
  http::Response refuse(Refusal refusal) const { return http::refusal(refusal, port_); }

  // Fills buffer_ up to the blank line; an outcome when the head does not come whole.
  std::optional<Outcome> read_head(std::size_t& head_end) {
    char chunk[kHeadRead];
    for (;;) {
      ReadResult read = read_once(socket_, chunk, deadline_, config_);
      if (read.kind == ReadResult::Kind::kTimedOut) return Outcome(refuse(Refusal::kTimedOut));
      if (read.kind == ReadResult::Kind::kError) return Outcome();
      if (read.count == 0) {
        // A peer that closes before sending anything gets no answer; one that stops midway through
        // the head is told the request is bad.
        if (buffer_.empty()) return Outcome();
        return Outcome(refuse(Refusal::kBadRequest));
      }
      buffer_.append(chunk, read.count);
      if (buffer_.size() < 4) continue;
      // The whole buffer is searched again after each read, because the four bytes of the blank
      // line can be split between two reads.
      const std::size_t found = buffer_.find("\r\n\r\n");
      if (found != std::string::npos) {
        // The limit is applied to where the head ends, not to the buffer's size, so body bytes
        // that arrived in the same read do not count against it.
        if (found > http::kHeadLimit) return Outcome(refuse(Refusal::kBadRequest));
        head_end = found;
        return std::nullopt;
      }
      // Without a blank line everything so far belongs to the head, so this keeps the buffer from
      // growing for as long as the peer sends.
      if (buffer_.size() > http::kHeadLimit) return Outcome(refuse(Refusal::kBadRequest));
    }
  }

  // The order matters: path, method, host, origin and key are settled before the body's length is
  // even looked at, so a caller without an accepted key cannot make the listener read or hold a
  // large body.
  Outcome serve_head(const http::Head& head) {
    if (head.path != "/mcp") return refuse(Refusal::kNotFound);
    if (head.method != "POST") return refuse(Refusal::kNotPost);

    const Lookup host = http::find_header(head, "host");
    if (host.kind != Lookup::Kind::kOnce) return refuse(Refusal::kBadRequest);
    if (!http::is_loopback_host(host.value, port_)) return refuse(Refusal::kWrongHost);

    const Lookup origin = http::find_header(head, "origin");
    // A missing Origin passes, as clients other than browsers commonly send none; one that is
    // present must be a loopback origin.
    if (origin.kind == Lookup::Kind::kRepeated) return refuse(Refusal::kBadRequest);
    if (origin.kind == Lookup::Kind::kOnce && !http::is_loopback_origin(origin.value, port_)) {
      return refuse(Refusal::kWebPage);
    }

    const Lookup authorization = http::find_header(head, "authorization");
    if (authorization.kind == Lookup::Kind::kRepeated) return refuse(Refusal::kBadRequest);
    std::optional<std::string_view> key;
    if (authorization.kind == Lookup::Kind::kOnce) key = http::bearer_key(authorization.value);
    // A missing header and one that yields no bearer key end alike, in the same refusal as a key
    // the store does not know.
    if (!key) return refuse(Refusal::kUnknownKey);
    switch (bridge_.authorize(*key)) {
      case AgentBridge::KeyCheck::kUnknown:
        return refuse(Refusal::kUnknownKey);
      case AgentBridge::KeyCheck::kSwitchedOff:
        return refuse(Refusal::kSwitchedOff);
      case AgentBridge::KeyCheck::kAccepted:
        break;
    }

    const Lookup encoding = http::find_header(head, "transfer-encoding");
    if (encoding.kind == Lookup::Kind::kRepeated) return refuse(Refusal::kBadRequest);
    // Any transfer encoding is refused whatever its value, because the body is read purely by
    // Content-Length.
    if (encoding.kind == Lookup::Kind::kOnce) return refuse(Refusal::kNoLength);
    const Lookup length_header = http::find_header(head, "content-length");
    if (length_header.kind == Lookup::Kind::kRepeated) return refuse(Refusal::kBadRequest);
    if (length_header.kind == Lookup::Kind::kAbsent) return refuse(Refusal::kNoLength);
    const std::optional<std::uint64_t> length = http::content_length(length_header.value);
    if (!length) return refuse(Refusal::kBadRequest);
    // Checked before any further reading, so the declared length bounds both the buffer's growth
    // and the later conversion to size_t.
    if (*length > config_.body_limit) return refuse(Refusal::kTooLarge);

    // Bytes past the declared length are dropped, not kept for another request: with a length of
    // 10 and 14 bytes at hand, 10 remain.
    if (buffer_.size() > *length) buffer_.resize(*length);
    const Lookup expect = http::find_header(head, "expect");
    // A repeated Expect only means no interim answer.
    if (expect.kind == Lookup::Kind::kOnce && buffer_.size() < *length &&
        http::is_continue_expectation(expect.value)) {
      (void)socket_.write_all("HTTP/1.1 100 Continue\r\n\r\n", deadline_);
    }
    if (auto refused = read_body(static_cast<std::size_t>(*length))) return *refused;
    // Checked on the complete body, since a multi-byte character may be split between two reads.
    if (!text::is_valid_utf8(buffer_)) return refuse(Refusal::kNotUtf8);

    // The request deadline no longer applies from here; the bridge's own answer wait bounds this
    // call.
    AgentBridge::Forwarded forwarded = bridge_.forward(buffer_);
    switch (forwarded.kind) {
      case AgentBridge::Forwarded::Kind::kAnswer:
        return http::Response{.status = 200, .headers = {}, .body = std::move(forwarded.body)};
      case AgentBridge::Forwarded::Kind::kNoAnswer:
        return http::Response{.status = 202, .headers = {}, .body = std::nullopt};
      case AgentBridge::Forwarded::Kind::kTimedOut:
        return refuse(Refusal::kNoAnswer);
      case AgentBridge::Forwarded::Kind::kNoProject:
        return refuse(Refusal::kStopped);
      case AgentBridge::Forwarded::Kind::kUnreachable:
        return refuse(Refusal::kWindowUnreachable);
    }
    return refuse(Refusal::kStopped);
  }

  std::optional<Outcome> read_body(std::size_t length) {
    std::vector<char> chunk(kBodyRead);
    while (buffer_.size() < length) {
      // Never asks for more than is missing: with 100000 declared and 30000 held, the first read
      // wants 65536 and, if that is filled, the next 4464.
      const std::size_t want = std::min(kBodyRead, length - buffer_.size());
      ReadResult read = read_once(socket_, std::span(chunk).first(want), deadline_, config_);
      if (read.kind == ReadResult::Kind::kTimedOut) return Outcome(refuse(Refusal::kTimedOut));
      if (read.kind == ReadResult::Kind::kError) return Outcome();
      if (read.count == 0) return Outcome(refuse(Refusal::kCutShort));
      buffer_.append(chunk.data(), read.count);
    }
    return std::nullopt;
  }

  LoopbackSocket& socket_;
  const ListenerConfig& config_;
  const std::uint16_t port_;
  AgentBridge& bridge_;
  const Deadline deadline_;
  std::string buffer_;
};

// Shuts the sending side and discards what the peer still sends, within one budget in all, so
// that closing does not reset the connection under an answer the peer has not read yet.
void finish(LoopbackSocket& socket, std::chrono::milliseconds budget) {
  // Comes before the draining so that the peer sees the end of the response and can close its
  // side, which ends the loop early.
  socket.shutdown_write();
  const Deadline deadline = Deadline::after(budget);
  char chunk[kDrainRead];
  std::size_t discarded = 0;
  while (discarded <= kDrainLimit && !deadline.passed()) {
    auto n = socket.read_some(chunk, deadline);
    if (!n || *n == 0) return;
    discarded += *n;
  }
}

// Writing gets a fresh deadline because the request's own may already have passed, as with the
// timed-out refusal. A failed write is ignored and the draining still follows.
void answer(LoopbackSocket& socket, const http::Response& response,
            std::chrono::milliseconds write_budget, std::chrono::milliseconds drain_budget) {
  (void)socket.write_all(http::to_bytes(response), Deadline::after(write_budget));
  finish(socket, drain_budget);
}

}  // namespace

void serve_connection(LoopbackSocket socket, const ListenerConfig& config, std::uint16_t port,
                      AgentBridge& bridge) {
  socket.set_no_delay();
  Outcome outcome = Request(socket, config, port, bridge).serve();
  // An empty outcome skips the draining along with the write, as there is no answer to protect
  // from a reset.
  if (outcome) answer(socket, *outcome, config.write_budget, config.drain_budget);
}

// Answers without reading the request first, so a busy listener spends only the two short budgets
// on it, by default 1000 ms of writing and 100 ms of draining.
void refuse_busy(LoopbackSocket socket, const ListenerConfig& config, std::uint16_t port) {
  answer(socket, http::refusal(Refusal::kTooMany, port), config.busy_write_budget,
         config.busy_drain_budget);
}

}  // namespace storloom::agents
