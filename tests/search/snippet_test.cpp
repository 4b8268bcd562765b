#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/search.h"

namespace storloom::index {
namespace {

using Words = std::vector<std::string>;

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A body of `length` characters of filler with `word` starting at character `at`.
std::string body_with(std::string_view filler, int length, std::string_view word, int at,
                      int word_chars) {
  return repeat(filler, at) + std::string(word) + repeat(filler, length - at - word_chars);
}

TEST(SnippetWindow, CutsAWindowAroundTheFirstWordThatOccurs) {
  const std::string tail_word = body_with("x", 300, "target", 200, 6);
  const std::string head_word = body_with("x", 300, "target", 10, 6);
  const std::string middle_word = body_with("x", 600, "target", 300, 6);
  struct Case {
    std::string name;
    std::string body;
    Words words;
    std::string snippet;
  } cases[] = {
      {"short body: the trimmed body", "  a short line  ", {"line"}, "a short line"},
      {"exactly 240 characters: whole", repeat("y", 240), {"q"}, repeat("y", 240)},
      {"window held at the end", tail_word, {"target"}, "…" + tail_word.substr(60)},
      {"window held at the start", head_word, {"target"}, head_word.substr(0, 240) + "…"},
      // half = (240 - 6) / 2 = 117, so the window starts at 300 - 117.
      {"window around the word", middle_word, {"target"}, "…" + middle_word.substr(183, 240) + "…"},
      {"no word occurs: the first 240", tail_word, {"absent"}, tail_word.substr(0, 240) + "…"},
      {"no words at all", tail_word, {}, tail_word.substr(0, 240) + "…"},
      {"empty and absent words are passed over",
       tail_word,
       {"", "nowhere", "target"},
       "…" + tail_word.substr(60)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(snippet_window(c.body, c.words), c.snippet) << c.name;
  }
}

TEST(SnippetWindow, MatchesCaseInsensitivelyOnTheLoweredBody) {
  const std::string body = body_with("x", 300, "TARGET", 200, 6);
  EXPECT_EQ(snippet_window(body, {"target"}), "…" + body.substr(60));
}

// Positions and lengths are characters, not bytes: a window of multi-byte text keeps 240 whole
// characters and never splits one.
TEST(SnippetWindow, CountsCharactersNotBytes) {
  const std::string body = body_with("é", 300, "target", 200, 6);
  const std::string snippet = snippet_window(body, {"target"});
  EXPECT_EQ(snippet, "…" + repeat("é", 140) + "target" + repeat("é", 94));
  EXPECT_EQ(snippet_window(repeat("ж", 240), {"q"}), repeat("ж", 240));
}

TEST(SnippetWindow, TrimsTheWindowInsideItsMarks) {
  const std::string body =
      repeat("a", 100) + repeat(" ", 100) + "word" + repeat(" ", 96) + repeat("b", 100);
  // The word is at 200, so the window runs from 82 to 322; blanks inside it stay.
  const std::string snippet = snippet_window(body, {"word"});
  EXPECT_EQ(snippet, "…" + repeat("a", 18) + repeat(" ", 100) + "word" + repeat(" ", 96) +
                         repeat("b", 22) + "…");
  // A window that ends in blanks loses them before its mark.
  const std::string spaced = repeat("a", 10) + repeat(" ", 290) + "zz";
  EXPECT_EQ(snippet_window(spaced, {}), repeat("a", 10) + "…");
}

}  // namespace
}  // namespace storloom::index
