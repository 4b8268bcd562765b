/*
 * Follows typed text on its way to an FTS5 match expression: it is split at white space, stripped
 * of quotes and NULs, rid of words the tokenizer finds nothing in or reads alike, and quoted word
 * by word. The steps that work on text alone are called directly. Those that depend on the
 * tokenizer ask a real connection from IndexRows, whose tables need no rows for this. The small
 * helpers for IN lists and white space are checked beside them.
 */
#include "index/query_terms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index_rows.h"
#include "text/white_space.h"

namespace storloom::index {
namespace {

using Words = std::vector<std::string>;

struct TermsCase {
  std::string name;
  std::string text;
  Words terms;
};

// The texts with a NUL are built with an explicit length, because a plain literal would end at the
// NUL and the case would test nothing.
TEST(QueryTerms, SplitsAtUnicodeWhiteSpaceAndDropsWhatCouldBreakTheQuoting) {
  const std::vector<TermsCase> cases = {
      {"plain words", "scene card", {"scene", "card"}},
      {"runs and ends of white space", "  scene \t\n card  ", {"scene", "card"}},
      {"no-break, em and ideographic spaces", "a\u00a0b\u2003c\u3000d", {"a", "b", "c", "d"}},
      {"quotes inside a word", "sc\"en\"e", {"scene"}},
      {"a word of quotes alone", "a \"\" b", {"a", "b"}},
      {"NUL inside a word", std::string("dra\0gon", 7), {"dragon"}},
      {"NUL alone", std::string("a \0 b", 5), {"a", "b"}},
      {"FTS5 operators stay words",
       "NEAR(a OR b) title:x ^c *",
       {"NEAR(a", "OR", "b)", "title:x", "^c", "*"}},
      {"only white space", " \t ", {}},
      {"invalid UTF-8 reads as a replacement", "a\xff", {"a\xef\xbf\xbd"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query_terms(c.text), c.terms) << c.name;
  }
}

// A word made of quotes alone becomes empty but keeps its place here, while query_terms drops it.
TEST(QueryTerms, SnippetWordsAreLoweredAndKeepTheirEmptyPlaces) {
  EXPECT_EQ(lowered_words("ÉCOLE \"\" Straße ΣΟΦΙΑ"), (Words{"école", "", "straße", "σοφια"}));
}

// The quotes make "title:x" plain text and not a column filter. The star stands outside them,
// where FTS5 reads it as the prefix mark.
TEST(QueryTerms, MatchExpressionQuotesEveryWordAsAPrefix) {
  EXPECT_EQ(match_expression({"scene", "card"}), "\"scene\"* AND \"card\"*");
  EXPECT_EQ(match_expression({"title:x"}), "\"title:x\"*");
}

TEST(QueryTerms, PlaceholdersForAnInList) {
  EXPECT_EQ(placeholders(2), (Words{"?", "?"}));
  EXPECT_EQ(placeholder_list(3), "?, ?, ?");
  EXPECT_EQ(placeholder_list(0), "");
}

// Which words the search table's tokenizer finds something in, asked of a real connection.
TEST(QueryTerms, WordsWithNothingToIndexAreDropped) {
  testing::IndexRows rows;
  // "x!" stays, spelt as given, because one letter is enough for a token, while "!" and "«—»" hold
  // none.
  const Words given = {"zanz", "!", "«—»", "x!", "café", "٣", "\uE000", "...", "(", "ñ"};
  auto kept = indexable_terms(rows.db(), given);
  ASSERT_TRUE(kept.has_value()) << kept.error().to_text();
  EXPECT_EQ(*kept, (Words{"zanz", "x!", "café", "٣", "\uE000", "ñ"}));
}

// Words the tokenizer reads alike are one phrase: case, diacritics and punctuation aside, and a
// word of several tokens against the same tokens spelt otherwise. A long text repeating a word
// becomes that one word.
TEST(QueryTerms, WordsTheTokenizerReadsAlikeAreKeptOnce) {
  testing::IndexRows rows;
  // The first spelling wins and the order of first appearance is kept. "a.da" and "a-da" both read
  // as the tokens a and da, so they are one phrase, but not the same as "ada". "ad" stays although
  // it is a prefix of "ada".
  const Words given = {"ada", "Ada!", "ÁDA", "bob", "a.da", "a-da", "ad", "bob"};
  auto kept = indexable_terms(rows.db(), given);
  ASSERT_TRUE(kept.has_value()) << kept.error().to_text();
  EXPECT_EQ(*kept, (Words{"ada", "bob", "a.da", "ad"}));

  auto repeated = indexable_terms(rows.db(), Words(25000, "ada"));
  ASSERT_TRUE(repeated.has_value()) << repeated.error().to_text();
  EXPECT_EQ(*repeated, Words{"ada"});
}

TEST(QueryTerms, WhiteSpaceHelpers) {
  EXPECT_EQ(text::trim_white_space("\u3000 a b\u00a0\n"), "a b");
  EXPECT_EQ(text::trim_white_space(" \u2003 "), "");
  EXPECT_TRUE(text::is_blank(" \u00a0\t"));
  EXPECT_FALSE(text::is_blank(" x "));
}

}  // namespace
}  // namespace storloom::index
