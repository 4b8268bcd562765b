// The answer to an HTTP "Range" header over a file of known size, for the asset scheme: the
// window's <audio> element seeks by asking for byte ranges.
//
// One range of the "bytes" unit is served (a-b, a-, -n) with 206; one starting at or past the
// end, or the last zero bytes ("-0"), gets 416 with "bytes */size"; no header, several ranges, or
// one that cannot be read get the whole file with 200. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace storloom::framework {

struct RangeAnswer {
  int status = 200;
  // The bytes to send: `length` from `offset` (none for 416).
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // The Content-Range value for 206 and 416; empty for 200.
  std::string content_range;

  friend bool operator==(const RangeAnswer&, const RangeAnswer&) = default;
};

RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace storloom::framework
