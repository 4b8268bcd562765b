/*
 * Turns the raw text of a request head into a Head that owns its strings, and answers lookups on
 * it. Parsing is strict and all or nothing: the request line is split at its two spaces, then each
 * following line becomes a header, and the first broken rule discards the whole head. Lookups
 * return views into the Head, so it must outlive them.
 */
#include "platform/http_head.h"

#include "text/ascii.h"
#include "text/utf8.h"

namespace storloom::platform::http {
std::string_view trim(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  // Text that is empty or made of blanks only gives an empty view; past this point the second
  // search surely finds a character.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Error";
  }
}

std::optional<Head> parse_head(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  Head head;
  std::size_t line_end = bytes.find("\r\n");
  // With no line break line_end is npos, so the whole input is the request line and the header
  // loop never runs.
  std::string_view request_line = bytes.substr(0, line_end);
  const auto first = request_line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = request_line.find(' ', first + 1);
  // Exactly two spaces are allowed. "GET /a?b HTTP/1.1" has them at 3 and 8, which gives the
  // target "/a?b" and the path "/a".
  if (second == std::string_view::npos ||
      request_line.find(' ', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  head.method = request_line.substr(0, first);
  head.target = request_line.substr(first + 1, second - first - 1);
  std::string_view version = request_line.substr(second + 1);
  if (head.method.empty() || !head.target.starts_with('/') || !version.starts_with("HTTP/1.")) {
    return std::nullopt;
  }
  head.path = head.target.substr(0, head.target.find('?'));

  // line_end marks the break before the next header. A break at the very end of the input would
  // yield an empty line, which has no colon and is refused.
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = bytes.find("\r\n", start);
    std::string_view line = bytes.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    // A line that starts with a blank would continue the previous header; such folding is refused,
    // not joined.
    if (line.starts_with(' ') || line.starts_with('\t')) return std::nullopt;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string name(line.substr(0, colon));
    for (char& c : name) {
      const auto byte = static_cast<unsigned char>(c);
      // Refusing spaces also rejects a blank before the colon, as in "Host : x".
      if (byte == ' ' || byte < 0x20 || byte == 0x7f) return std::nullopt;
      c = text::ascii_lower(c);
    }
    head.headers.emplace_back(std::move(name), trim(line.substr(colon + 1), " \t"));
  }
  return head;
}

Lookup find_header(const Head& head, std::string_view lowered_name) {
  Lookup lookup;
  for (const auto& [name, value] : head.headers) {
    // The comparison is byte for byte against names already lowered, so a name passed with
    // capitals never matches.
    if (name != lowered_name) continue;
    // A second match ends the search and drops the first value, so the caller cannot pick one of
    // several by accident.
    if (lookup.kind != Lookup::Kind::kAbsent) return Lookup{Lookup::Kind::kRepeated, {}};
    lookup = Lookup{Lookup::Kind::kOnce, value};
  }
  return lookup;
}

}  // namespace storloom::platform::http
