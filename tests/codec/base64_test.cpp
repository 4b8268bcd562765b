/*
 * Checks the standard and URL-safe Base64 codecs against known pairs, by round trips, and with
 * texts that decoding must refuse. Each table row is traced by its text or reason, so a failure
 * names the row. A refused text decodes to nullopt, which differs from the empty string that empty
 * input gives.
 */
#include "codec/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace storloom::codec {
namespace {

struct Pair {
  std::string bytes;
  std::string standard;
  std::string url_safe;
};

TEST(Base64, EncodesAndDecodesKnownPairsInBothForms) {
  // The bytes FB FF split into the six-bit values 62, 63 and 60, so the row reaches both
  // characters in which the alphabets differ. The row of zero bytes needs an explicit length, or
  // the string would end at its first zero.
  const std::vector<Pair> pairs = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8=", "-_8"},
      {"\xFF\xFF\xBE", "//++", "__--"},
      {std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA"},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.standard);
    EXPECT_EQ(base64_encode(p.bytes), p.standard);
    EXPECT_EQ(base64url_encode(p.bytes), p.url_safe);
    EXPECT_EQ(base64_decode(p.standard), p.bytes);
    EXPECT_EQ(base64url_decode(p.url_safe), p.bytes);
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryAlignment) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // The pieces are 256, 255 and 254 bytes long, leaving 1, 0 and 2 bytes after the last full group
  // of three.
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::string piece = bytes.substr(cut);
    EXPECT_EQ(base64_decode(base64_encode(piece)), piece);
    EXPECT_EQ(base64url_decode(base64url_encode(piece)), piece);
  }
}

struct Refusal {
  const char* why;
  std::string text;
};

TEST(Base64, StandardDecodingRefusesEveryNonCanonicalText) {
  // "Zh==" carries the same byte as "Zg==": h is 33 and g is 32, differing only in the four bits
  // that no byte uses. Refusing it leaves one text for each byte string.
  const std::vector<Refusal> refusals = {
      {"padding missing", "Zg"},
      {"padding short", "Zg="},
      {"padding surplus", "Zm8=="},
      {"three padding characters", "Z==="},
      {"only padding", "===="},
      {"padding inside", "Zg==Zm9v"},
      {"padding in the middle of a group", "Z=9v"},
      {"unused bits set, one byte", "Zh=="},
      {"unused bits set, two bytes", "Zm9="},
      {"line feed at the end", "Zm9v\n"},
      {"leading space", " Zm9v"},
      {"space inside", "Zm 9v"},
      {"line break every group", "Zm9v\r\nYmFy"},
      {"url-safe alphabet", "-_8="},
      {"a character of neither alphabet", "Zm9*"},
      {"a byte above ASCII", "Zm9\xC3\xA9"},
      {"a zero byte", std::string("Zm9\0", 4)},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(base64_decode(r.text), std::nullopt);
  }
}

// A lone last character, as in "Zm9vY", brings only six bits, too few for a byte.
TEST(Base64, UrlSafeDecodingRefusesEveryNonCanonicalText) {
  const std::vector<Refusal> refusals = {
      {"padded", "Zg=="},
      {"one padding character", "Zm8="},
      {"a lone last character", "Zm9vY"},
      {"a single character", "Z"},
      {"unused bits set, one byte", "Zh"},
      {"unused bits set, two bytes", "Zm9"},
      {"standard alphabet", "+/8"},
      {"line feed", "Zm9v\n"},
      {"space", "Zm 9v"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(base64url_decode(r.text), std::nullopt);
  }
}

}  // namespace
}  // namespace storloom::codec
