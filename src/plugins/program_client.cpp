/*
 * Sends one small HTTP request to a local program and reads the reply with a forgiving parser.
 * exchange reads in pieces and asks settled before each read whether the bytes so far make a whole
 * reply; when the stream ends or the cap is reached, final_parse takes what there is. Chunked
 * framing is looked for first, then Content-Length, and without either the body runs to the end of
 * the stream. Parsing starts over from the first byte each time, so no parser state is kept
 * between reads.
 */
#include "plugins/program_client.h"

#include <array>
#include <charconv>
#include <limits>
#include <span>

#include "platform/deadline.h"
#include "platform/loopback.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace storloom::plugins::process {
namespace {

// Bounds both a declared length and the buffer. The size is tested before a read, so the buffer
// can pass the cap by up to 4095 bytes.
constexpr std::size_t kReplyCap = 65536;
constexpr std::string_view kPollBody = R"({"kind":"poll"})";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Calls `each(line)` for every line of the head, LF-ended, a CR before the LF dropped.
template <class Each>
void for_each_line(std::string_view head, Each&& each) {
  while (!head.empty()) {
    const std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (each(line)) return;
    if (end == std::string_view::npos) return;
    head.remove_prefix(end + 1);
  }
}

// A decimal count with an optional leading "+", digits only.
template <class Number>
std::optional<Number> decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  Number value{};
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so the value cannot wrap. For 16 bits at 6553, a next digit 5
    // gives the limit 6553 and passes as 65535; a 6 gives 6552 and fails.
    if (value > (std::numeric_limits<Number>::max() - (c - '0')) / 10) return std::nullopt;
    value = static_cast<Number>(value * 10 + (c - '0'));
  }
  return value;
}

std::optional<std::uint64_t> content_length(std::string_view head) {
  std::optional<std::uint64_t> length;
  for_each_line(head, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    if (!text::equals_ignoring_case(trim(line.substr(0, colon)), "content-length")) return false;
    // A length that does not parse leaves none and the walk goes on, so the first readable
    // Content-Length counts.
    length = decimal<std::uint64_t>(trim(line.substr(colon + 1)));
    return length.has_value();
  });
  return length;
}

LoopbackReply unusable() { return {}; }

LoopbackReply parsed_or_unusable(std::string_view head, std::string_view body) {
  auto reply = parse_status_line(head, body);
  return reply ? std::move(*reply) : unusable();
}

// What the reply read so far settles: a reply, or none to read on.
std::optional<LoopbackReply> settled(std::string_view buffer) {
  if (buffer.size() < 4) return std::nullopt;
  const std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  // The body is cut from the raw buffer and not from this text, because replaced bytes could shift
  // the offsets.
  const std::string head = text::utf8_lossy(buffer.substr(0, end));
  const std::string_view rest = buffer.substr(end + 4);
  if (is_chunked(head)) {
    auto decoded = decode_chunked(rest);
    if (auto* body = std::get_if<std::string>(&decoded)) return parsed_or_unusable(head, *body);
    if (std::holds_alternative<ChunkedInvalid>(decoded)) return unusable();
    return std::nullopt;
  }
  const auto length = content_length(head);
  if (!length) return std::nullopt;
  // The cap is applied before the cast, so a huge length cannot shrink to a wrong small one in a
  // narrower size_t; 100000 becomes 65536.
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(*length, kReplyCap));
  if (rest.size() < wanted) return std::nullopt;
  return parsed_or_unusable(head, rest.substr(0, wanted));
}

// The reply once the stream ended or the cap was reached.
LoopbackReply final_parse(std::string_view buffer) {
  if (buffer.size() < 4) return unusable();
  const std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) return unusable();
  const std::string head = text::utf8_lossy(buffer.substr(0, end));
  const std::string_view rest = buffer.substr(end + 4);
  if (is_chunked(head)) {
    auto decoded = decode_chunked(rest);
    if (auto* body = std::get_if<std::string>(&decoded)) return parsed_or_unusable(head, *body);
    // An unfinished chunked body is refused here, whereas a body shorter than its Content-Length
    // is taken as it stands below.
    return unusable();
  }
  return parsed_or_unusable(head, rest);
}

}  // namespace

bool is_chunked(std::string_view head) {
  bool chunked = false;
  for_each_line(head, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    if (!text::equals_ignoring_case(trim(line.substr(0, colon)), "transfer-encoding")) return false;
    std::string value(line.substr(colon + 1));
    for (char& c : value) c = text::ascii_lower(c);
    // Looks for the word anywhere in the value, so "gzip, Chunked" counts too; a line without it
    // does not end the search.
    chunked = value.find("chunked") != std::string::npos;
    return chunked;
  });
  return chunked;
}

// For "4\r\nWiki\r\n0\r\n" the size line gives 4, so 4 + 2 bytes must follow; "Wiki" is taken, and
// the 0 line returns it without waiting for what comes after.
ChunkedResult decode_chunked(std::string_view bytes) {
  std::string body;
  for (;;) {
    if (bytes.size() < 2) return ChunkedIncomplete{};
    const std::size_t line_end = bytes.find("\r\n");
    if (line_end == std::string_view::npos) {
      // A size line still unended after 65 bytes is given up, so junk is not read on up to the
      // cap.
      if (bytes.size() >= 65) return ChunkedInvalid{};
      return ChunkedIncomplete{};
    }
    const std::string_view line = bytes.substr(0, line_end);
    if (!text::is_valid_utf8(line)) return ChunkedInvalid{};
    const std::string_view digits = trim(line.substr(0, line.find(';')));
    // Eight hex digits fit 32 bits, so from_chars cannot overflow. What follows ';' is dropped:
    // "1A;x=y" gives 26.
    if (digits.empty() || digits.size() > 8) return ChunkedInvalid{};
    std::uint32_t size = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (error != std::errc() || end != digits.data() + digits.size()) return ChunkedInvalid{};
    if (size == 0) return body;
    bytes.remove_prefix(line_end + 2);
    if (bytes.size() < static_cast<std::size_t>(size) + 2) return ChunkedIncomplete{};
    if (bytes.substr(size, 2) != "\r\n") return ChunkedInvalid{};
    body.append(bytes.substr(0, size));
    bytes.remove_prefix(static_cast<std::size_t>(size) + 2);
    if (bytes.size() <= 1) return ChunkedIncomplete{};
  }
}

std::optional<LoopbackReply> parse_status_line(std::string_view head, std::string_view body) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::array<std::string_view, 2> words;
  std::size_t count = 0;
  // Two words are enough: "HTTP/1.1 200 OK" gives "HTTP/1.1" and "200", and the reason text is not
  // looked at.
  while (count < words.size()) {
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    if (line.empty()) break;
    std::size_t end = 0;
    while (end < line.size() && !is_space(line[end])) ++end;
    words[count++] = line.substr(0, end);
    line.remove_prefix(end);
  }
  if (count < 2 || !words[0].starts_with("HTTP/")) return std::nullopt;
  const auto status = decimal<std::uint16_t>(words[1]);
  if (!status) return std::nullopt;
  return LoopbackReply{*status, text::utf8_lossy(body)};
}

std::optional<LoopbackReply> exchange(std::uint16_t port, std::string_view method, bool poll_body,
                                      const ExchangeTimes& times) {
  auto socket = platform::connect_loopback(port, platform::Deadline::after(times.connect));
  // None tells the caller that no connection was made; from here on a failure gives status 0
  // instead.
  if (!socket) return std::nullopt;

  const std::string_view body = poll_body ? kPollBody : std::string_view();
  std::string request;
  request.append(method).append(" /storloom HTTP/1.1\r\nHost: 127.0.0.1:");
  request.append(std::to_string(port)).append("\r\nConnection: close\r\n");
  if (poll_body) request.append("Content-Type: application/json\r\n");
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  request.append(body);
  // Sending and reading have separate budgets, so with the default times a whole exchange may take
  // 200 + 2000 + 2000 ms.
  if (!socket->write_all(request, platform::Deadline::after(times.reply))) return unusable();

  const auto deadline = platform::Deadline::after(times.reply);
  std::string buffer;
  std::array<char, 4096> chunk;
  for (;;) {
    if (auto reply = settled(buffer)) return reply;
    if (buffer.size() >= kReplyCap) break;
    auto got = socket->read_some(std::span<char>(chunk), deadline);
    // A failed read discards what came before, even a full head whose body had no stated length.
    if (!got) return unusable();
    if (*got == 0) break;
    buffer.append(chunk.data(), *got);
  }
  return final_parse(buffer);
}

}  // namespace storloom::plugins::process
