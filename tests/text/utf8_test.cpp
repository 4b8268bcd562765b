/*
 * Checks lossy UTF-8 decoding, white-space trimming and conversion to code points against literal
 * expected values, with no state shared between tests.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/white_space.h"

namespace storloom::text {
namespace {

// A truncated but so far valid prefix counts as one run, so E2 82 gives one U+FFFD. In ED A0 80,
// A0 cannot follow ED, so each byte is replaced separately, giving three.
TEST(Utf8, LossyDecodingReplacesEachIllFormedRunOnce) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const std::string r = "\uFFFD";
  // The letter after an escape such as \x82 must not be a hex digit, or it would become part of
  // the escape; z ends it.
  const std::vector<Case> cases = {
      {"ASCII", "story", "story"},
      {"valid multi-byte", "caf\u00e9 \u20ac \U0001F600", "caf\u00e9 \u20ac \U0001F600"},
      {"Latin-1 byte", "caf\xE9", "caf" + r},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"truncated three-byte then ASCII", "\xE2\x82z", r + "z"},
      {"truncated at the end", "ab\xF0\x9F\x98", "ab" + r},
      {"overlong lead", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"invalid lead", "\xFF", r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.name;
  }
}

TEST(WhiteSpace, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  // Inner white space stays: " Big  Story " keeps both middle spaces.
  const std::vector<Case> cases = {
      {"  Hero  ", "Hero"},
      {"\t\n Hero\r\n", "Hero"},
      {"\u3000\u00a0Hero\u2003\u205f", "Hero"},
      {" Big  Story ", "Big  Story"},
      {"   ", ""},
      {"\u200bHero", "\u200bHero"},  // a zero-width space is not white space
      {"", ""},
      {"\u00e9", "\u00e9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
  }
}

TEST(Utf8, CodePointsOfUtf8Text) {
  EXPECT_EQ(code_points("a\u00e9\u20ac\U0001F600"), U"a\u00e9\u20ac\U0001F600");
  // A leading byte order mark is kept as U+FEFF, not dropped.
  EXPECT_EQ(code_points("\xEF\xBB\xBF<"), U"\uFEFF<");
  EXPECT_EQ(code_points(""), U"");
  EXPECT_TRUE(is_white_space(U'\u0085'));
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_FALSE(is_white_space(U'\u200B'));
}

}  // namespace
}  // namespace storloom::text
