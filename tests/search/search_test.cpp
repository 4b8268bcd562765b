/*
 * Checks the search from its parts up to whole answers: search_hit turns one row into a JSON hit,
 * read_search_query turns a request into limits, offset and words, and search joins them over a
 * real FTS5 table. The run helpers take a query along that path and hand back a Page, whose cursor
 * is the offset of the next one. Matches are ordered by bm25, so tests on matched words sort the
 * titles or compare scores only with each other. The last test fills its indexes through the
 * ingest and not through row writers.
 */
#include "index/search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fs/canonical_json.h"
#include "index/ingest.h"
#include "index_rows.h"
#include "support/temp_dir.h"

namespace storloom::index {
namespace {

using testing::compact;
using testing::IndexRows;
using Words = std::vector<std::string>;

// Text that does not parse marks the test as failed but yields null, so the caller still runs on.
json::Value query_of(std::string_view text) {
  auto parsed = json::parse_strict(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::Value();
}

std::vector<std::string> titles(const Page& page) {
  std::vector<std::string> out;
  for (const auto& item : page.items) out.push_back(item.at("title").get<std::string>());
  return out;
}

// bm25 gives better matches lower numbers, so the score is negated to make a higher one better:
// 2.5 in the row becomes -2.5 in the hit. The row's fields are filled by position, so their order
// matters here.
TEST(SearchHit, APlainHitCarriesItsRowAndNegatedScore) {
  SearchRow row{"entity",
                "Mira",
                R"({"entity":"mira","kind":"entity"})",
                "entities:character",
                "a pilot…",
                2.5,
                "body",
                std::nullopt,
                std::nullopt};
  EXPECT_EQ(
      compact(search_hit(row, {})),
      R"({"kind":"entity","location":{"entity":"mira","kind":"entity"},)"
      R"("partition":"entities:character","score":-2.5,"snippet":"a pilot…","title":"Mira"})");
}

// A bad column costs the hit that one fact and not the whole answer. JSON has no infinity, so such
// a score becomes null, as a missing one does. The script line's title column says "ignored"
// because the title of such a hit is read from the context, which is unreadable here.
TEST(SearchHit, UnreadableColumnsDegradeTheHit) {
  struct Case {
    std::string name;
    SearchRow row;
    std::string hit;
  } cases[] = {
      {"location not JSON, score not finite",
       {"graph-node", "Dock", "{oops", "graph:dock", "", std::numeric_limits<double>::infinity(),
        "", std::nullopt, std::nullopt},
       R"({"kind":"graph-node","location":null,"partition":"graph:dock","score":null,)"
       R"("snippet":"","title":"Dock"})"},
      {"no score column",
       {"graph-node", "Dock", std::nullopt, "graph:dock", "", std::nullopt, "", std::nullopt,
        std::nullopt},
       R"({"kind":"graph-node","location":null,"partition":"graph:dock","score":null,)"
       R"("snippet":"","title":"Dock"})"},
      {"script line whose context is not JSON: no title, speaker or scene",
       {"script-element", "ignored", "{}", "script:s", "", 0.0, "Hello there", "{bad",
        std::nullopt},
       R"({"kind":"script-element","location":{},"partition":"script:s","score":-0.0,)"
       R"("snippet":"Hello there","title":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(search_hit(c.row, {})), c.hit) << c.name;
  }
}

// The scene is taken from the scene entity's name unless that is absent or blank, then from the
// label, and is left out when there is neither. An empty label still counts, so it gives
// "scene":"". The entity's name does not depend on the context: it is used even when the context
// is an array.
TEST(SearchHit, AScriptLineTakesItsFactsFromTheContext) {
  struct Case {
    std::string name;
    std::string context;
    std::optional<std::string> scene_name;
    std::string extra;  // the members beside kind, location, partition and score
  } cases[] = {
      {"every fact",
       R"({"direction":"softly","sceneLabel":"Scene 3","scriptTitle":"Pilot",)"
       R"("speaker":"MIRA"})",
       "Harbour",
       R"("direction":"softly","scene":"Harbour","snippet":"Hi","speaker":"MIRA","title":"Pilot")"},
      {"empty speaker and direction are left out; a blank scene name falls back to the label",
       R"({"direction":"","sceneLabel":"Scene 3","scriptTitle":"Pilot","speaker":""})", " \u00a0 ",
       R"("scene":"Scene 3","snippet":"Hi","title":"Pilot")"},
      {"an empty label is still a label", R"({"sceneLabel":"","scriptTitle":7})", std::nullopt,
       R"("scene":"","snippet":"Hi","title":"")"},
      {"no label and no scene entity: no scene", R"({"speaker":5})", std::nullopt,
       R"("snippet":"Hi","title":"")"},
      {"a context that is not an object", R"(["Pilot"])", "Harbour",
       R"("scene":"Harbour","snippet":"Hi","title":"")"},
  };
  for (const auto& c : cases) {
    // The snippet column holds "ignored" and the body "  Hi  ", yet "Hi" is expected: a script
    // line's snippet comes from its body, with the ends trimmed.
    SearchRow row{"script-element", "",        R"({"line":1})", "script:s", "ignored", 1.0,
                  "  Hi  ",         c.context, c.scene_name};
    // Parsed, so that the expected members may be written in any order.
    EXPECT_EQ(search_hit(row, {"hi"}),
              query_of(R"({"kind":"script-element","location":{"line":1},"partition":"script:s",)"
                       R"("score":-1.0,)" +
                       c.extra + "}"))
        << c.name;
  }
}

// Numbers outside 1 to 200 are clamped, so -7 gives 1 and 1000 gives 200, while values that are
// not integers take the default of 50. That includes 20.0, which is a float in JSON, and
// 18446744073709551615, which does not fit the signed 64-bit limit. A cursor must be a string with
// a non-negative number in it: "+12" is read as 12, the largest signed value is still accepted,
// and one more falls back to 0.
TEST(SearchQueryArgument, MalformedMembersTakeTheirDefaults) {
  struct Case {
    std::string query;
    std::int64_t limit;
    std::int64_t offset;
  } cases[] = {
      {"{}", 50, 0},
      {"null", 50, 0},
      {R"({"limit":0})", 1, 0},
      {R"({"limit":-7})", 1, 0},
      {R"({"limit":1000})", 200, 0},
      {R"({"limit":20.5})", 50, 0},
      {R"({"limit":20.0})", 50, 0},
      {R"({"limit":"20"})", 50, 0},
      {R"({"limit":18446744073709551615})", 50, 0},
      {R"({"cursor":"abc"})", 50, 0},
      {R"({"cursor":""})", 50, 0},
      {R"({"cursor":"-5"})", 50, 0},
      {R"({"cursor":"+"})", 50, 0},
      {R"({"cursor":5})", 50, 0},
      {R"({"cursor":"+12"})", 50, 12},
      {R"({"cursor":"9223372036854775807"})", 50, 9223372036854775807},
      {R"({"cursor":"9223372036854775808"})", 50, 0},
  };
  for (const auto& c : cases) {
    SearchQuery read = read_search_query(query_of(c.query));
    EXPECT_EQ(read.limit, c.limit) << c.query;
    EXPECT_EQ(read.offset, c.offset) << c.query;
  }
  // The ideographic space is trimmed from the end while the space between the words stays. In
  // kinds, the number and the repeated "entity" are dropped and the order is kept.
  SearchQuery read = read_search_query(
      query_of(R"({"text":"  two words \u3000","kinds":["entity",3,"entity","graph-node"]})"));
  EXPECT_EQ(read.text, "two words");
  EXPECT_EQ(read.kinds, (Words{"entity", "graph-node"}));
}

// A small index of five search rows whose words overlap, so that each query picks out a known
// subset. A test may add rows of its own, since the fixture is built anew for each one.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rows_.search_row("entity", "Mira Dragon", "pilot of the harbour skiff",
                     R"({"entity":"mira","kind":"entity"})", "entities:character");
    rows_.search_row("entity", "Bram", "harbour master, dragon keeper",
                     R"({"entity":"bram","kind":"entity"})", "entities:character");
    rows_.search_row("graph-node", "Dockside", "Mira meets Bram at the harbour",
                     R"({"graph":"dock","kind":"graph-node","node":"n1"})", "graph:dock");
    rows_.search_row("graph-node", "Abbey", "the abbey bells ring",
                     R"({"graph":"abbey","kind":"graph-node","node":"n2"})", "graph:abbey");
    // This goes into the entities table and not into the search table, so it is never a hit
    // itself. It is there for the script line below, whose sceneEntity names it; the hit then
    // shows "Harbour" and not the label "Scene 1".
    rows_.entity({.id = "scene-harbour", .template_id = "scene", .display_name = "Harbour"});
    rows_.search_row("script-element", "", "MIRA: the dragon is back",
                     R"({"kind":"script-element","script":"pilot"})", "script:pilot",
                     R"({"scriptTitle":"Pilot","sceneEntity":"scene-harbour","sceneLabel":)"
                     R"("Scene 1","speaker":"MIRA","direction":""})");
  }

  // A failed search is reported and an empty page returned, so a caller can go on without a check
  // of its own.
  Page run(std::string_view query) {
    auto page = search(rows_.db(), read_search_query(query_of(query)));
    EXPECT_TRUE(page.has_value()) << query << ": " << (page ? "" : page.error().to_text());
    return page ? std::move(*page) : Page{};
  }

  IndexRows rows_;
};

// A word may match in the title or the body. "harbour drag" finds Bram, with both words in the
// body, and Mira Dragon, with one in each, but not Dockside, which lacks the second. An unknown
// kind gives an empty page and not an error.
TEST_F(SearchTest, WordsArePrefixesThatMustAllOccur) {
  struct Case {
    std::string query;
    std::vector<std::string> titles;  // sorted, since bm25 decides the order
  } cases[] = {
      {R"({"text":"harb"})", {"Bram", "Dockside", "Mira Dragon"}},
      {R"({"text":"harbour drag"})", {"Bram", "Mira Dragon"}},
      {R"({"text":"HARBOUR mira"})", {"Dockside", "Mira Dragon"}},
      {R"({"text":"dragon","kinds":["script-element"]})", {"Pilot"}},
      {R"({"text":"dragon","kinds":["graph-node","script-element","graph-node"]})", {"Pilot"}},
      {R"({"text":"dragon","kinds":["nothing-of-this-kind"]})", {}},
      {R"({"text":"abb\"ey"})", {"Abbey"}},
      {R"({"text":"zzz"})", {}},
  };
  for (const auto& c : cases) {
    auto found = titles(run(c.query));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.titles) << c.query;
  }
}

TEST_F(SearchTest, HitsCarrySnippetsScoresAndTheScriptLinesScene) {
  Page page = run(R"({"text":"dragon","kinds":["script-element","entity"]})");
  ASSERT_EQ(page.items.size(), 3u);
  // Starting at infinity lets the first hit pass the order check below without a special case.
  double previous = std::numeric_limits<double>::infinity();
  for (const auto& hit : page.items) {
    ASSERT_TRUE(hit.at("score").is_number_float());
    const double score = hit.at("score").get<double>();
    // The negated bm25 score of a matching row is positive here, unlike the neutral -0.0 of a
    // listing without words.
    EXPECT_GT(score, 0.0);
    EXPECT_LE(score, previous) << "best matches first";
    previous = score;
    if (hit.at("kind") == "script-element") {
      EXPECT_EQ(hit.at("scene"), "Harbour");
      EXPECT_EQ(hit.at("speaker"), "MIRA");
      EXPECT_FALSE(hit.contains("direction"));
      EXPECT_EQ(hit.at("snippet"), "MIRA: the dragon is back");
    } else if (hit.at("title") == "Bram") {
      EXPECT_EQ(hit.at("snippet"), "harbour master, dragon keeper");
    }
  }
  // Three hits do not fill the default page of 50, so nothing is left to point a cursor at.
  EXPECT_FALSE(page.cursor.has_value());
  EXPECT_FALSE(page.total.has_value());
}

TEST_F(SearchTest, WithoutWordsRowsAreListedByTitleWithNeutralScores) {
  // Four ways to have no words: no text, white space, quotes alone, and a query that is not an
  // object. They must lead to the listing and not to an empty match expression, which FTS5
  // rejects.
  for (const char* query : {R"({})", R"({"text":"  "})", R"({"text":"\"\" \""})", "7"}) {
    Page page = run(query);
    EXPECT_EQ(titles(page), (Words{"Pilot", "Abbey", "Bram", "Dockside", "Mira Dragon"}))
        << "ordered by the title column (the script line's is empty): " << query;
    for (const auto& hit : page.items) {
      // The neutral score is 0.0 before the negation that every score goes through, hence the
      // minus sign.
      EXPECT_EQ(compact(hit.at("score")), "-0.0");
      // Script lines are left out because their snippet is taken from the body even when no word
      // was searched.
      if (hit.at("kind") != "script-element") {
        EXPECT_EQ(hit.at("snippet"), "");
      }
    }
  }
}

// A damaged context must not fail every search through the scene lookup.
TEST_F(SearchTest, ARowWithAMalformedContextStillAnswers) {
  rows_.search_row("script-element", "", "a broken dragon line", "{}", "script:x", "{not json");
  Page page = run(R"({"text":"broken"})");
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].at("title"), "");
  EXPECT_FALSE(page.items[0].contains("scene"));
  // The damaged row is listed too, which makes six with the five of the fixture.
  EXPECT_EQ(run(R"({})").items.size(), 6u);
}

// Input that FTS5 would read as syntax, or that cannot be quoted, still answers a page.
TEST_F(SearchTest, HostileTextsAnswerAPage) {
  const std::string long_text(200000, 'a');
  std::string many_words;
  for (int i = 0; i < 5000; ++i) many_words += "w" + std::to_string(i) + " ";
  // Two outcomes look alike but differ. A lone quote or NUL leaves no word at all, so the rows are
  // listed; "!!!" or "*" are words with nothing to index, so the page is empty. Operators are
  // searched as ordinary words: "harbour OR zzz" needs all three in one row and finds none.
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> titles;
  } cases[] = {
      {"a lone quote", "\"", {"Pilot", "Abbey", "Bram", "Dockside", "Mira Dragon"}},
      {"unbalanced quotes", "\"harbour", {"Bram", "Dockside", "Mira Dragon"}},
      {"operators", "harbour OR zzz", {}},
      {"NOT", "NOT harbour", {}},
      {"NEAR group", "NEAR(mira bram)", {}},
      {"column filter", "title:abbey", {}},
      {"column set", "{title body}: abbey", {}},
      {"initial token", "^abbey", {"Abbey"}},
      {"star alone", "*", {}},
      {"parentheses", "( )", {}},
      {"NUL inside a word", std::string("ab\0bey", 6), {"Abbey"}},
      {"NUL alone", std::string("\0", 1), {"Pilot", "Abbey", "Bram", "Dockside", "Mira Dragon"}},
      {"punctuation only", "!!! ?? --", {}},
      {"punctuation beside a word", "abbey !", {"Abbey"}},
      {"SQL", "'; DROP TABLE entities; --", {}},
      {"very long word", long_text, {}},
      {"thousands of words", many_words, {}},
  };
  for (const auto& c : cases) {
    json::Value query = {{"text", c.text}};
    auto page = search(rows_.db(), read_search_query(query));
    ASSERT_TRUE(page.has_value()) << c.name << ": " << page.error().to_text();
    auto found = titles(*page);
    // The full listing, which starts with "Pilot", has a fixed order and is compared as it comes.
    // Matches are sorted first because bm25 decides their order.
    if (c.titles.size() > 1 && c.titles[0] != "Pilot") std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.titles) << c.name;
  }
  EXPECT_EQ(run(R"({})").items.size(), 5u) << "nothing was dropped";
}

// Holds 205 rows, five more than the largest page, so both the clamp at 200 and a last page that
// is not full can be seen.
class SearchPagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One transaction around the inserts spares a commit for each of the 205 rows.
    rows_.exec("BEGIN");
    for (int i = 0; i < 205; ++i) {
      char title[16];
      // The zero padding makes the order of the titles the order of the numbers, so a test can
      // tell from "card 003" that a page starts at offset 3.
      std::snprintf(title, sizeof title, "card %03d", i);
      rows_.search_row("graph-node", title, "lantern", "{}", "graph:g");
    }
    rows_.exec("COMMIT");
  }
  Page run(const json::Value& query) {
    auto page = search(rows_.db(), read_search_query(query));
    EXPECT_TRUE(page.has_value());
    return page ? std::move(*page) : Page{};
  }
  IndexRows rows_;
};

// Each limit is tried without words and with a word that matches every row, since listing and
// matching must page alike.
TEST_F(SearchPagingTest, LimitIsClampedAndMalformedLimitsTakeTheDefault) {
  struct Case {
    json::Value limit;
    std::size_t hits;
  } cases[] = {{0, 1}, {-3, 1}, {1000, 200}, {20.5, 50}, {"20", 50}, {nullptr, 50}, {7, 7}};
  for (const auto& c : cases) {
    for (const char* text : {"", "lantern"}) {
      Page page = run({{"text", text}, {"limit", c.limit}});
      EXPECT_EQ(page.items.size(), c.hits) << compact(c.limit) << " text " << text;
    }
  }
}

TEST_F(SearchPagingTest, CursorsWalkThePagesAndUnreadableCursorsStartAtTheTop) {
  // None of these can be read as an offset, so each starts at 0. The page of three is full and its
  // cursor is "3".
  for (const json::Value& cursor :
       {json::Value("abc"), json::Value(""), json::Value("-5"), json::Value(5)}) {
    Page page = run({{"limit", 3}, {"cursor", cursor}});
    EXPECT_EQ(titles(page), (Words{"card 000", "card 001", "card 002"})) << compact(cursor);
    EXPECT_EQ(page.cursor, "3");
  }
  Page second = run({{"limit", 3}, {"cursor", "3"}});
  EXPECT_EQ(titles(second), (Words{"card 003", "card 004", "card 005"}));
  EXPECT_EQ(second.cursor, "6");

  // Rows 200 to 204 fill the page, so it carries "205" without knowing that nothing follows. The
  // next page is empty and ends the walk.
  Page last = run({{"text", "lantern"}, {"limit", 5}, {"cursor", "200"}});
  EXPECT_EQ(last.items.size(), 5u);
  EXPECT_EQ(last.cursor, "205") << "a full page carries a cursor even at the very end";
  Page after = run({{"text", "lantern"}, {"limit", 5}, {"cursor", "205"}});
  EXPECT_TRUE(after.items.empty());
  EXPECT_FALSE(after.cursor.has_value());
  // The same five rows under a limit of 10 leave the page short, and a short page has no cursor.
  Page part = run({{"limit", 10}, {"cursor", "200"}});
  EXPECT_EQ(part.items.size(), 5u);
  EXPECT_FALSE(part.cursor.has_value());
}

// A script whose lines all hold the same words, so that their hits tie in score and in title.
json::Value tied_script(const std::vector<std::string>& ids, const std::string& words) {
  json::Value lines = json::Value::array();
  for (const std::string& id : ids) {
    // Only the id differs from line to line. Were the words to differ as well, the score could
    // settle the order and the tie would be gone.
    lines.push_back({{"attrs", {{"id", id}}},
                     {"content", json::Value::array({{{"text", words}, {"type", "text"}}})},
                     {"type", "action"}});
  }
  return {{"doc", {{"content", std::move(lines)}, {"type", "doc"}}},
          {"id", "tide"},
          {"kind", "script"},
          {"title", "Tide"}};
}

// The pages of a query walked with its cursors, as one text.
std::string all_pages(Database& db, json::Value query) {
  std::string out;
  // The walk ends at the first page without a cursor. When the last hits fill their page exactly,
  // one more empty page is read before that.
  for (;;) {
    auto page = search(db, read_search_query(query));
    EXPECT_TRUE(page.has_value());
    if (!page) return out;
    for (const json::Value& hit : page->items) out += compact(hit) + "\n";
    if (!page->cursor) return out;
    query["cursor"] = *page->cursor;
  }
}

// A file read again keeps its unchanged rows under their old row ids and gives changed ones new
// ids; hits that tie must still come in the order a fresh read of the same file gives.
TEST(SearchOrder, AfterFilesAreReadAgainAnswersEqualAFreshReadsOrderIncluded) {
  const std::string path = "scripts/tide.script.json";
  storloom::testing::TempDir project;
  std::vector<std::string> ids;
  // The ids run down from l11 to l0, so the order of the lines in the file is not the order of
  // their ids.
  for (int i = 0; i < 12; ++i) ids.push_back("l" + std::to_string(11 - i));
  const std::string words = "The tide comes in at dusk.";

  IndexRows reread;
  // Writes the script to the project folder and has the given index take it in. Both indexes read
  // the same path, so the file must hold the last version when the fresh one is filled.
  auto read = [&](const json::Value& script, Database& db) {
    project.write(path, fs::to_pretty_json(script));
    auto done = ingest::update_file_locked(db, project.path(), path);
    ASSERT_TRUE(done.has_value()) << done.error().to_text();
  };
  read(tied_script(ids, words), reread.db());
  json::Value changed = tied_script(ids, words);
  for (std::size_t i = 3; i < 6; ++i) {
    changed["doc"]["content"][i]["content"][0]["text"] = "Another line about the tide.";
  }
  read(changed, reread.db());
  // Two new lines go in after the first two, giving l11, l10, n1, n2, l9 and so on. Their rows are
  // written last but must not be answered last.
  ids.insert(ids.begin() + 2, {"n1", "n2"});
  const json::Value last = tied_script(ids, words);
  read(last, reread.db());

  IndexRows fresh;
  read(last, fresh.db());

  // The queries cover one large page, small pages that cut through the tied hits, a listing
  // without words and a filter by kind. With small pages an unstable order would also show as hits
  // repeated or skipped between pages.
  for (const json::Value& query : {
           json::Value{{"text", "tide"}, {"limit", 200}},
           json::Value{{"text", "tide dusk"}, {"limit", 7}},
           json::Value{{"limit", 4}},
           json::Value{{"text", "tide"}, {"kinds", {"script-element"}}, {"limit", 3}},
       }) {
    EXPECT_EQ(all_pages(reread.db(), query), all_pages(fresh.db(), query)) << compact(query);
  }
}

}  // namespace
}  // namespace storloom::index
