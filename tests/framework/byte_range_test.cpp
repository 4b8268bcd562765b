// The asset scheme's answers to Range headers.
#include "framework/byte_range.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace storloom::framework {
namespace {

TEST(ByteRange, Cases) {
  struct Case {
    // No value stands for a request without the header, which gets the whole file.
    std::optional<std::string> header;
    std::uint64_t size;
    framework::RangeAnswer answer;
  };
  // The fields are the status, the first byte, the number of bytes and the Content-Range text.
  const framework::RangeAnswer whole{200, 0, 1000, {}};
  // Ends are inclusive, so 0-99 is 100 bytes. A suffix counts from the end: -100 of 1000 starts at
  // 900. An end past the file is cut, so 990-5000 gives 10 bytes. A start past the end gives 416,
  // while a header that cannot be read, or a number too large for 64 bits, is ignored.
  const Case cases[] = {
      {std::nullopt, 1000, whole},
      {"bytes=0-99", 1000, {206, 0, 100, "bytes 0-99/1000"}},
      {"bytes=500-", 1000, {206, 500, 500, "bytes 500-999/1000"}},
      {"bytes=-100", 1000, {206, 900, 100, "bytes 900-999/1000"}},
      {"bytes=-5000", 1000, {206, 0, 1000, "bytes 0-999/1000"}},
      {"bytes=990-5000", 1000, {206, 990, 10, "bytes 990-999/1000"}},
      {"bytes=999-999", 1000, {206, 999, 1, "bytes 999-999/1000"}},
      {"bytes=1000-", 1000, {416, 0, 0, "bytes */1000"}},
      {"bytes=2000-2100", 1000, {416, 0, 0, "bytes */1000"}},
      {"bytes=0-", 0, {416, 0, 0, "bytes */0"}},
      {"bytes=-1", 0, {416, 0, 0, "bytes */0"}},
      {"bytes=-0", 1000, {416, 0, 0, "bytes */1000"}},
      {"bytes=-0", 0, {416, 0, 0, "bytes */0"}},
      {"bytes=0-1,5-6", 1000, whole},  // several ranges
      {"bytes=5-1", 1000, whole},      // backwards
      {"bytes=-", 1000, whole},
      {"bytes=a-b", 1000, whole},
      {"bytes= 0-1", 1000, whole},
      {"items=0-1", 1000, whole},
      {"bytes=0-99999999999999999999999", 1000, whole},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(framework::answer_range(c.header, c.size), c.answer) << c.header.value_or("(none)");
  }
}

}  // namespace
}  // namespace storloom::framework
