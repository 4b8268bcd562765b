/*
 * Checks the exact plain text markdown_to_text() gives for small pieces of Markdown, and the
 * pattern text unicode_pattern() gives for regular expressions. The Markdown tests are tables
 * handed to run(), which converts each entry by itself, so their order does not matter. Many
 * entries sit just outside a rule and must come back unchanged, so loosening a pattern shows up as
 * quickly as breaking it.
 */
#include "index/markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace storloom::index {
namespace {

// `text` is compared whole, so it also fixes the white space and line breaks that remain.
struct Case {
  const char* name;
  std::string markdown;
  std::string text;
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // EXPECT lets the rest of the table run after a mismatch, and the name tells which entry it
    // was.
    EXPECT_EQ(markdown_to_text(c.markdown), c.text) << c.name;
  }
}

// Markers are taken off in layers: `> - [x] buy milk` loses the quote mark, the list marker and
// the task box. The limits are tested from both sides, as with nine digits, which make a list
// marker, and ten, which do not.
TEST(MarkdownToText, BlockMarkup) {
  run({
      {"closed heading", "## Title ##", "Title"},
      {"hash glued to a word is no heading", "#hashtag here", "#hashtag here"},
      {"seven hashes are no heading", "####### deep", "####### deep"},
      {"heading of hashes only", "###", ""},
      {"quote, list and checked task", "> - [x] buy milk", "buy milk"},
      {"nested quotes", "> > > deep", "deep"},
      {"digits with a parenthesis", "3) third", "third"},
      {"nine digits are a list marker", "123456789. item", "item"},
      {"ten digits are not", "1234567890. item", "1234567890. item"},
      {"list marker needs a blank after it", "-dash", "-dash"},
      {"thematic break of dashes", "- - -", ""},
      {"thematic break of asterisks", "***", ""},
      {"thematic break of underscores", "___", ""},
      {"heading underline", "=====", ""},
      {"table row", "| a | b |", "a b"},
      {"table delimiter row", "|:--|--:|", ""},
      {"table delimiter without frame", "--- | ---", ""},
      {"bars only matter at the line start", "a | b", "a | b"},
  });
}

// The order of the replacements shows in the results. In `\*a\*` the emphasis is taken first and
// removes both asterisks, which leaves the two backslashes with nothing to escape.
TEST(MarkdownToText, InlineMarkup) {
  run({
      {"strong", "**bold** words", "bold words"},
      {"emphasis", "*soft* words", "soft words"},
      {"double underscores", "__strong__", "strong"},
      {"strike", "~~gone~~", "gone"},
      {"single underscores", "_lean_ text", "lean text"},
      {"snake case stays", "snake_case_name", "snake_case_name"},
      {"underscores glued to letters stay", "a_b_ c", "a_b_ c"},
      {"link", "see [the map](https://x.test/a.png) now", "see the map now"},
      {"image", "![a red door](door.png)", "a red door"},
      {"automatic link", "<https://x.test/p?q=1>", "https://x.test/p?q=1"},
      {"app link", "<storloom://card/1>", "storloom://card/1"},
      {"other angle brackets stay", "<b>", "<b>"},
      {"code span", "run `make all` now", "run make all now"},
      {"double backtick code span", "``code``", "code"},
      // Spans are found left to right: the first closing run ends the first span.
      {"a backtick inside a double-backtick span", "``a ` b``", "a  b"},
      {"escaped hash", R"(\# not a heading)", "# not a heading"},
      // Emphasis is taken before escapes, so escaped asterisks still pair up.
      {"escaped asterisks", R"(\*a\*)", R"(\a\)"},
      {"backslash before a letter stays", R"(C:\dir)", R"(C:\dir)"},
      {"asterisk before a blank is no emphasis", "2 * 3 * 4", "2 * 3 * 4"},
  });
}

// A fence ends only at a line of its own character, but the closing run may be shorter than the
// opening one. Inner lines keep their markup and still lose the white space around them, and three
// blanks of indent are the most tried that still make a fence.
TEST(MarkdownToText, Fences) {
  run({
      {"backtick fence keeps inner lines as they are", "```js\n  **x** = 1  \n```", "**x** = 1"},
      {"tilde line inside a backtick fence is text", "```\n~~~\nin\n```\nout", "~~~\nin\nout"},
      {"four backticks closed by three", "````\ncode\n```\n**after**", "code\nafter"},
      {"unclosed fence keeps the rest", "```\n# not a heading\n- nor a list",
       "# not a heading\n- nor a list"},
      {"indented fence", "   ~~~\n a \n   ~~~", "a"},
      // Not a fence: the backticks then read as an empty code span.
      {"four blanks of indent is no fence", "    ```\ntext", "text"},
  });
}

// Lines left empty are dropped, and the others are joined by single line breaks with none at the
// end.
TEST(MarkdownToText, LinesAndWhiteSpace) {
  run({
      {"empty", "", ""},
      {"all markup", "---\n\n***\n", ""},
      {"blank lines vanish", "a\n\n   \nb\n", "a\nb"},
      {"carriage returns are trimmed", "# Title\r\nline\r\n", "Title\nline"},
      // White space in the patterns is Unicode white space.
      {"no-break space after a list marker", "-\u00a0item", "item"},
      {"ideographic space after a heading", "#\u3000見出し", "見出し"},
      {"ideographic space trimmed", "\u3000text\u3000", "text"},
      {"no-break space before closing hashes", "# Title\u00a0##", "Title"},
      {"no-break space in a thematic break", "-\u00a0-\u00a0-", ""},
      {"no-break space is no emphasis start", "a *\u00a0x* b", "a *\u00a0x* b"},
      {"no-break space after an asterisk marks a list item", "*\u00a0x", "x"},
      {"Arabic-Indic digits are a list marker", "\u0661\u0662. item", "item"},
      {"fullwidth digits are a list marker", "\uff11) item", "item"},
      {"letters after underscores count as word", "\u00e9_x_", "\u00e9_x_"},
  });
}

TEST(UnicodePattern, TranslatesOnlyUnescapedClasses) {
  // A raw string, so the backslashes are part of the expected pattern text. It lists the members
  // only, without brackets, because the brackets depend on where `\s` stood.
  const std::string ws =
      R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
  // Outside a class the list needs brackets of its own.
  EXPECT_EQ(unicode_pattern(R"(a\sb)"), "a[" + ws + "]b");
  // Inside a class only the members go in; the brackets are already there.
  EXPECT_EQ(unicode_pattern(R"([^>\s])"), "[^>" + ws + "]");
  EXPECT_EQ(unicode_pattern(R"(\d+)"), R"(\p{Nd}+)");
  // The first backslash escapes the second, so the `s` is a plain letter and nothing is replaced.
  EXPECT_EQ(unicode_pattern(R"(\\s)"), R"(\\s)");
  // An escaped `]` does not close the class, so the `\s` after it is still inside and gets no
  // brackets.
  EXPECT_EQ(unicode_pattern(R"([\]\s])"), R"([\])" + ws + "]");
  // A `]` right after the opening bracket is a member. The class ends at the second one, which
  // puts the `\s` outside.
  EXPECT_EQ(unicode_pattern(R"([]s]\s)"), "[]s][" + ws + "]");
}

}  // namespace
}  // namespace storloom::index
