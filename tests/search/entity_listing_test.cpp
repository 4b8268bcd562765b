/*
 * Checks entity listing from the JSON query to the returned page: paging, filters, partition
 * matching and the summary facts taken from each entity's properties. Queries pass through
 * read_entity_query, which tolerates values of the wrong type by ignoring them, and then
 * list_entities runs them against the fixture's rows. The total counts the rows that match the
 * filters, whatever page is asked for. The last test covers by itself the check on avatar data
 * URLs.
 */
#include "index/entity_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index_rows.h"

namespace storloom::index {
namespace {

using testing::compact;
using testing::IndexRows;
using Ids = std::vector<std::string>;

// Text that fails to parse is reported as a test failure and becomes a default Value, so a typo in
// a query is not mistaken for a query without filters.
json::Value json_of(std::string_view text) {
  auto parsed = json::parse_strict(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::Value();
}

Ids ids(const Page& page) {
  Ids out;
  for (const auto& item : page.items) out.push_back(item.at("id").get<std::string>());
  return out;
}

class EntityListingTest : public ::testing::Test {
 protected:
  // The query text goes into the failure message because most callers loop over tables of queries,
  // and the line number alone would not tell which case failed.
  Page list(std::string_view query) {
    auto page = list_entities(rows_.db(), read_entity_query(json_of(query)));
    EXPECT_TRUE(page.has_value()) << query << ": " << (page ? "" : page.error().to_text());
    return page ? std::move(*page) : Page{};
  }
  IndexRows rows_;
};

TEST_F(EntityListingTest, AnEmptyIndexListsNothingWithATotalOfZero) {
  Page page = list("{}");
  EXPECT_TRUE(page.items.empty());
  EXPECT_EQ(page.total, 0);
  EXPECT_FALSE(page.cursor.has_value());
}

TEST_F(EntityListingTest, PagesCarryTheTotalAndACursorWhileRowsRemain) {
  rows_.exec("BEGIN");
  // The ids run from e000 to e249, padded so that their text order is also their numeric order.
  for (int i = 0; i < 250; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "e%03d", i);
    rows_.entity({.id = id});
  }
  rows_.exec("COMMIT");
  // The cursor is the offset of the next row and is left out once the page reaches the total: 200
  // + 50 = 250 gives none, even when the page is full. An offset past the end gives no items but
  // still the total. Limit 0 becomes 1, while 2.5 is ignored in favour of 100 instead of being
  // rounded.
  struct Case {
    std::string query;
    std::size_t items;
    std::optional<std::string> cursor;
    std::string first;
  } cases[] = {
      {R"({"limit":100})", 100, "100", "e000"},
      {R"({"limit":100,"cursor":"100"})", 100, "200", "e100"},
      {R"({"limit":100,"cursor":"200"})", 50, std::nullopt, "e200"},
      {R"({"limit":50,"cursor":"200"})", 50, std::nullopt, "e200"},
      {R"({"limit":100,"cursor":"900"})", 0, std::nullopt, ""},
      {R"({"limit":100,"cursor":"junk"})", 100, "100", "e000"},
      {R"({"limit":0})", 1, "1", "e000"},
      {R"({"limit":2.5})", 100, "100", "e000"},
      {R"({"limit":9000})", 250, std::nullopt, "e000"},
  };
  for (const auto& c : cases) {
    Page page = list(c.query);
    EXPECT_EQ(page.items.size(), c.items) << c.query;
    EXPECT_EQ(page.cursor, c.cursor) << c.query;
    EXPECT_EQ(page.total, 250) << c.query;
    // The page past the end has no first item to look at, so the check must be skipped there.
    if (!page.items.empty()) {
      EXPECT_EQ(page.items[0].at("id"), c.first) << c.query;
    }
  }
}

TEST_F(EntityListingTest, FiltersKeepOnlyMatchingRowsAndCountThem) {
  rows_.entity({.id = "a1", .template_id = "character", .updated_at = 500});
  rows_.entity({.id = "a2", .template_id = "character", .updated_at = 1500});
  rows_.entity({.id = "b1", .template_id = "item", .updated_at = 2000});
  // c1 and c2 differ only in their anchor node, so the anchor case passes only if the node is
  // compared as well as the graph.
  rows_.entity({.id = "c1",
                .template_id = "comment",
                .updated_at = 100,
                .anchor_graph = "dock",
                .anchor_node = "n1"});
  rows_.entity({.id = "c2",
                .template_id = "comment",
                .updated_at = 100,
                .anchor_graph = "dock",
                .anchor_node = "n2"});
  // A filter of the wrong type is ignored and lists all five rows, whereas a well-formed one that
  // matches nothing lists none. Within templates, the number 4 and the repeated "item" change
  // nothing. updatedSince includes its own bound, so 1500 keeps a2, and an anchor needs both graph
  // and node as text. Filters combine: since 200 drops the two comments dated 100, leaving a1 and
  // a2.
  struct Case {
    std::string query;
    Ids ids;
  } cases[] = {
      {R"({"templates":["character"]})", {"a1", "a2"}},
      {R"({"templates":["item","character","item",4]})", {"a1", "a2", "b1"}},
      {R"({"templates":["unknown"]})", {}},
      {R"({"templates":[]})", {"a1", "a2", "b1", "c1", "c2"}},
      {R"({"templates":"character"})", {"a1", "a2", "b1", "c1", "c2"}},
      {R"({"updatedSince":1500})", {"a2", "b1"}},
      {R"({"updatedSince":1.5})", {"a1", "a2", "b1", "c1", "c2"}},
      {R"({"updatedSince":-1})", {"a1", "a2", "b1", "c1", "c2"}},
      {R"({"updatedSince":"1500"})", {"a1", "a2", "b1", "c1", "c2"}},
      {R"({"anchor":{"graph":"dock","node":"n2"}})", {"c2"}},
      {R"({"anchor":{"graph":"dock"}})", {"a1", "a2", "b1", "c1", "c2"}},
      {R"({"anchor":{"graph":"dock","node":7}})", {"a1", "a2", "b1", "c1", "c2"}},
      {R"({"templates":["character","comment"],"updatedSince":200})", {"a1", "a2"}},
  };
  for (const auto& c : cases) {
    Page page = list(c.query);
    EXPECT_EQ(ids(page), c.ids) << c.query;
    EXPECT_EQ(page.total, static_cast<std::int64_t>(c.ids.size())) << c.query;
  }
}

// The partition itself or one below it: never a row that merely begins with the same letters,
// another case, or a pattern made of the given text.
TEST_F(EntityListingTest, PartitionMatchesItselfOrWhatLiesBelowIt) {
  // Each row is a near miss for some way of matching. "char0" follows "char/" directly in ASCII,
  // which catches a range with its upper end one too high. "Char" and "CHAR/x" catch a match blind
  // to case. "c%r" and "c_ar" hold SQL wildcards, and "cxar/north" would slip in if the underscore
  // were taken as one.
  const std::pair<const char*, const char*> partitions[] = {
      {"p1", "entities:char"},       {"p2", "entities:char/north"}, {"p3", "entities:characters"},
      {"p4", "entities:Char"},       {"p5", "entities:CHAR/x"},     {"p6", "entities:char0"},
      {"p7", "entities:c%r"},        {"p8", "entities:c_ar"},       {"p9", "entities:char/"},
      {"pa", "entities:cxar/north"},
  };
  for (const auto& [id, partition] : partitions) {
    rows_.entity({.id = id, .partition = std::string(partition)});
  }
  // Below means after a slash: "entities:char" takes p2 and p9 but not p3, and "entities" takes
  // nothing because a colon follows it in every row.
  struct Case {
    std::string partition;
    Ids ids;
  } cases[] = {
      {"entities:char", {"p1", "p2", "p9"}},
      {"entities:char/north", {"p2"}},
      {"entities:c%", {}},
      {"entities:c%r", {"p7"}},
      {"entities:c_ar", {"p8"}},
      {"entities:Char", {"p4"}},
      {"entities", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    json::Value query = {{"partition", c.partition}};
    auto page = list_entities(rows_.db(), read_entity_query(query));
    // The page is dereferenced directly below, so a failed query has to end the test here.
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(ids(*page), c.ids) << c.partition;
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.ids.size())) << c.partition;
  }
  EXPECT_EQ(list(R"({"partition":5})").total, 10) << "a partition that is not text: no filter";
}

TEST_F(EntityListingTest, ItemsCarryTheRowAndItsTemplatesSummaryFacts) {
  // The blank accent, the padded cue and hue, and the numeric tint each exercise a different rule
  // for picking summary facts.
  rows_.entity({.id = "mira",
                .display_name = "Mira",
                .updated_at = 1700000000000,
                .technical_name = "CHR_MIRA",
                .properties = R"({"accent":"  ","cue":"  MIRA  ","hue":" #ff0000 ",)"
                              R"("picture":"data:image/png;base64,iVBORw0KGgo=","tint":7})"});
  rows_.entity({.id = "sword", .template_id = "item", .properties = R"({"hue":"#00ff00"})"});
  rows_.entity({.id = "odd", .properties = "[1,2]"});
  // Colour keys are tried in order until one gives usable text: tint holds a number, accent is
  // blank, 3 is not a key, so hue is taken. The colour keeps its surrounding spaces, but the cue
  // is trimmed to "MIRA". The part of a revision after the colon is the row's update time.
  Page page =
      list(R"({"summaryKeys":{"character":{"colours":["tint","accent",3,"hue"],"cue":"cue",)"
           R"("avatar":"picture"},"item":{"colours":"hue","cue":"missing"}}})");
  ASSERT_EQ(page.items.size(), 3u);
  EXPECT_EQ(compact(page.items[0]),
            R"({"avatar":"data:image/png;base64,iVBORw0KGgo=","colour":" #ff0000 ","cue":"MIRA",)"
            R"("displayName":"Mira","id":"mira","partition":"entities:character",)"
            R"("revision":"12:1700000000000","technicalName":"CHR_MIRA","template":"character",)"
            R"("updatedAt":1700000000000})");
  EXPECT_EQ(compact(page.items[1]),
            R"({"displayName":"odd","id":"odd","partition":"entities:character",)"
            R"("revision":"12:1000","template":"character","updatedAt":1000})")
      << "properties that are not an object give no facts";
  // The sword does have a hue, but its template names colours as a plain string, so no colour is
  // given. Its cue key names a property it lacks, and that fact is left out too.
  EXPECT_EQ(compact(page.items[2]),
            R"({"displayName":"sword","id":"sword","partition":"entities:item",)"
            R"("revision":"12:1000","template":"item","updatedAt":1000})")
      << "colours that are not a list name nothing";
}

// The size limit covers the whole text, prefix included: the 22-character PNG prefix plus 31978
// letters makes 32000 and passes, and one more fails. Padding may be missing, and two "=" are
// accepted but three are not, nor is padding without data. The scheme is compared with case.
TEST(AvatarDataUrl, OnlyPlainBase64PngOrJpegPicturesWithinTheSizeLimits) {
  const std::string png = "data:image/png;base64,";
  struct Case {
    std::string name;
    std::string text;
    bool avatar;
  } cases[] = {
      {"png", png + "iVBORw0KGgo", true},
      {"jpeg with padding", "data:image/jpeg;base64,/9j/4AAQ==", true},
      {"gif", "data:image/gif;base64,R0lGODlh", false},
      {"three trailing =", png + "iVBORw0KGgo===", false},
      {"padding alone", png + "==", false},
      {"no data", png, false},
      {"white space inside", png + "iVBO Rw0K", false},
      {"url-safe alphabet", png + "iVBO-w0_", false},
      {"exactly 32000 characters", png + std::string(32000 - png.size(), 'A'), true},
      {"32001 characters", png + std::string(32001 - png.size(), 'A'), false},
      {"upper-case scheme", "DATA:image/png;base64,iVBORw0KGgo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_avatar_data_url(c.text), c.avatar) << c.name;
}

}  // namespace
}  // namespace storloom::index
