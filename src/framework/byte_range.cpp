/*
 * Turns a Range header and a file size into the status, offset and length to send. Positions in
 * the header are inclusive, while the answer carries a length. Unreadable input falls back to the
 * whole file; only a readable range with nothing to send becomes 416.
 */
#include "framework/byte_range.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace storloom::framework {
namespace {

// A whole decimal number, digits only.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters and values beyond 64 bits both fail, so "5x" is no number.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

RangeAnswer whole(std::uint64_t size) { return RangeAnswer{200, 0, size, {}}; }

}  // namespace

RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header || !header->starts_with(kUnit)) return whole(size);
  const std::string_view ranges = header->substr(kUnit.size());
  const std::size_t dash = ranges.find('-');
  if (ranges.find(',') != std::string_view::npos || dash == std::string_view::npos) {
    return whole(size);
  }
  const std::string_view first_text = ranges.substr(0, dash);
  const std::string_view last_text = ranges.substr(dash + 1);
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (first_text.empty()) {
    const std::optional<std::uint64_t> suffix = number(last_text);
    if (!suffix) return whole(size);
    // With size 1000, "-200" starts at 800; "-5000" starts at 0 instead of wrapping below zero.
    first = *suffix >= size ? 0 : size - *suffix;
    if (size == 0 || *suffix == 0) first = size;  // nothing to send: past the end
    last = size - 1;
  } else {
    const std::optional<std::uint64_t> start = number(first_text);
    if (!start) return whole(size);
    first = *start;
    // For an empty file this wraps to the largest value, but `first >= size` then holds and 416 is
    // returned before it is used.
    std::uint64_t end = size - 1;
    if (!last_text.empty()) {
      const std::optional<std::uint64_t> asked = number(last_text);
      if (!asked || *asked < first) return whole(size);
      // An end past the file is clamped: "900-5000" of 1000 bytes sends 900 to 999, length 100.
      end = std::min(*asked, end);
    }
    last = end;
  }
  if (first >= size) return RangeAnswer{416, 0, 0, "bytes */" + std::to_string(size)};
  return RangeAnswer{
      206, first, last - first + 1,
      "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)};
}

}  // namespace storloom::framework
