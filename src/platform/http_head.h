// The HTTP/1.1 pieces the core's loopback servers share (the AI agents' endpoint, the takes'
// listener): reading a request head, looking its headers up, and the reason phrase of a status.
// One request per connection; bodies are never parsed here. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace storloom::platform::http {

// The most a request head may hold, up to its blank line.
inline constexpr std::size_t kHeadLimit = 16384;

struct Head {
  std::string method;
  std::string target;
  std::string path;  // the target up to its first "?"
  // Names lowered to ASCII lower case, values cut of spaces and tabs; in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The head's bytes up to (not including) the blank line; none when any rule is broken.
std::optional<Head> parse_head(std::string_view bytes);

// A looked-up header: absent, once (its value), or repeated.
struct Lookup {
  enum class Kind { kAbsent, kOnce, kRepeated } kind = Kind::kAbsent;
  std::string_view value;
};
Lookup find_header(const Head& head, std::string_view lowered_name);

// `text` without the leading and trailing `blanks`.
std::string_view trim(std::string_view text, std::string_view blanks);

// "OK", "Not Found", ...; "Error" for a status no server here answers.
std::string_view reason_phrase(int status);

}  // namespace storloom::platform::http
