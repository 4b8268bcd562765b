#include "index/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/white_space.h"

namespace storloom::index {
namespace {

TEST(CueName, Table) {
  struct Case {
    const char* cue;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"MARY-JANE O'NEIL (V.O.) ^", "Mary-Jane O'Neil"},
      {"(O.S.)", ""},
      {"^", ""},
      {"  BOB   SMITH  ", "Bob Smith"},
      {"DR.WHO", "Dr.Who"},
      {"D\u2019ARTAGNAN", "D\u2019Artagnan"},
      {"AGENT 47", "Agent 47"},
      {"2ND OFFICER", "2Nd Officer"},  // digits do not use up the capital
      {"NURSE (CONT'D) (O.S.)", "Nurse"},
      {"A (B (C) D) E", "A E"},
      {"ODD) CLOSE", "Odd Close"},    // a stray closing parenthesis never goes below zero
      {"ΟΔΥΣΣΕΥΣ", "Οδυσσευς"},       // final sigma when lowercased
      {"ßTRASSE", "SStrasse"},        // an uppercase mapping of two characters
      {"ANNA\u00a0LEE", "Anna Lee"},  // a no-break space is white space
      {"JOHN\u3000DOE", "John Doe"},  // so is an ideographic space
      {"ÉLODIE", "Élodie"},
  };
  for (const Case& c : cases) EXPECT_EQ(cue_name(c.cue), c.name) << c.cue;
}

TEST(UnicodeWhiteSpace, TrimSplitAndBlank) {
  EXPECT_EQ(text::trim_white_space("\u00a0\u3000 a b \t\u2003"), "a b");
  EXPECT_EQ(text::trim_white_space("\u200b"), "\u200b");  // zero-width space is not white space
  EXPECT_TRUE(text::is_blank(" \u00a0\u3000\r\n"));
  EXPECT_FALSE(text::is_blank(" x "));
  EXPECT_EQ(split_white("a\u00a0b  c\u3000"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(text::trim_white_space("\xff "), "\xff");  // an invalid byte is kept, never white space
}

}  // namespace
}  // namespace storloom::index
