/*
 * Checks the Z85 codec with known pairs, a round trip and refused input. Four bytes become five
 * characters, and both directions return nullopt when the input does not divide into whole groups.
 */
#include "codec/z85.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace storloom::codec {
namespace {

struct Pair {
  std::string bytes;
  std::string text;
};

TEST(Z85, EncodesAndDecodesKnownPairs) {
  const std::vector<Pair> pairs = {
      {"", ""},
      {"\x86\x4F\xD2\x6F\xB5\x59\xF7\x5B", "HelloWorld"},
      {std::string(4, '\0'), "00000"},
      {"\xFF\xFF\xFF\xFF", "%nSc0"},
      {"\x01\x02\x03\x04", "0rJua"},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.text);
    EXPECT_EQ(z85_encode(p.bytes), p.text);
    EXPECT_EQ(z85_decode(p.text), p.bytes);
  }
}

// The 256 bytes make 64 whole groups, so encoding needs no padding and must succeed.
TEST(Z85, RoundTripsEveryByteValue) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(255 - i);
  auto text = z85_encode(bytes);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(z85_decode(*text), bytes);
}

TEST(Z85, RefusesPartialGroupsForeignCharactersAndOverflow) {
  for (const std::string bytes : {"a", "abc", "abcde", "abcdefg"}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(z85_encode(bytes), std::nullopt);
  }
  // Five characters can express more than four bytes hold: "%nSc0" is 4294967295, the largest
  // 32-bit value, so "%nSc1" is one too many, and "#####" would be 4437053124.
  const std::vector<std::pair<const char*, std::string>> refusals = {
      {"four characters", "Hell"},    {"six characters", "HelloW"},
      {"a space", "Hello Worl"},      {"a double quote", "Hel\"oWorld"},
      {"a tilde", "~ello"},           {"a backslash", "Hell\\"},
      {"a line feed", "Hello\n"},     {"one past 32 bits", "%nSc1"},
      {"the largest group", "#####"},
  };
  for (const auto& [why, text] : refusals) {
    SCOPED_TRACE(why);
    EXPECT_EQ(z85_decode(text), std::nullopt);
  }
}

}  // namespace
}  // namespace storloom::codec
