/*
 * Checks the queries that list who refers to an entity and which references are broken. The
 * fixture fills index rows with units, origins and targets, and the tests compare the returned
 * pages, often as compact JSON text. A reference's status is not stored with it: it depends on
 * whether the target has an entity row when the query runs. Paging is tested twice, first as plain
 * parsing of limit and cursor, then against enough rows to pass the page limit.
 */
#include "index/backlinks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index_rows.h"

namespace storloom::index {
namespace {

using testing::compact;
using testing::IndexRows;

// These texts also decide the order of results, since units sort as text: {"entity" comes before
// {"graph", and the abbey graph before the dock graph.
constexpr const char* kDock = R"({"graph":"dock","kind":"graph-loose"})";
constexpr const char* kMira = R"({"entity":"mira","kind":"entity","template":"character"})";
constexpr const char* kAbbey = R"({"graph":"abbey","kind":"graph-sequence","sequence":"s1"})";

// The tests splice this text into expected output as well as inserting it, so its key order and
// spacing must match what compact() prints.
std::string card(std::string_view graph, std::string_view node) {
  return R"({"field":"speaker","graph":")" + std::string(graph) +
         R"(","kind":"graph-node","node":")" + std::string(node) + R"("})";
}

std::vector<std::string> compacts(const Page& page) {
  std::vector<std::string> out;
  for (const auto& item : page.items) out.push_back(compact(item));
  return out;
}

class BacklinksTest : public ::testing::Test {
 protected:
  // Six references are stored: four to hero, which has an entity row, and one each to ghost and
  // nobody, which have none and so count as broken. The dock cards and Mira's properties go in
  // against their sorted order, so a query that returned insertion order would fail.
  void SetUp() override {
    rows_.entity({.id = "hero", .display_name = "Hero"});
    rows_.entity({.id = "mira", .display_name = "Mira"});
    // Two cards of one scene naming the same speaker are two references.
    rows_.ref(kDock, "Dockside", "speaker", "hero", card("dock", "n2"));
    rows_.ref(kDock, "Dockside", "speaker", "hero", card("dock", "n1"));
    rows_.ref(kMira, "Mira", "rival", "hero",
              R"({"entity":"mira","kind":"entity-property","property":"rival"})");
    rows_.ref(kMira, "Mira", "mentor", "hero",
              R"({"entity":"mira","kind":"entity-property","property":"mentor"})");
    rows_.ref(kAbbey, "Abbey", "speaker", "ghost", card("abbey", "n7"));
    rows_.ref(kDock, "Dockside", "speaker", "nobody", card("dock", "n3"));
  }

  Page links(std::string_view target, ReferencePaging paging = {}) {
    auto page = backlinks(rows_.db(), target, paging);
    EXPECT_TRUE(page.has_value());
    // EXPECT_TRUE does not stop the test, so a failed query yields an empty page here instead of a
    // read through an empty result.
    return page ? std::move(*page) : Page{};
  }
  Page problems(std::optional<std::vector<std::string>> statuses, ReferencePaging paging = {}) {
    auto page = reference_problems(rows_.db(), statuses, paging);
    EXPECT_TRUE(page.has_value());
    return page ? std::move(*page) : Page{};
  }

  IndexRows rows_;
};

// Mira's unit sorts first, with mentor before rival. The two dock cards share unit and property,
// so their origin decides: n1 before n2.
TEST_F(BacklinksTest, ListsWhatRefersToAnEntityInUnitPropertyOriginOrder) {
  Page page = links("hero");
  EXPECT_EQ(
      compacts(page),
      (std::vector<std::string>{
          R"({"label":"Mira","reference":{"origin":{"entity":"mira","kind":"entity-property",)"
          R"("property":"mentor"},"property":"mentor","target":"hero"},"status":"ok","unit":)" +
              std::string(kMira) + "}",
          R"({"label":"Mira","reference":{"origin":{"entity":"mira","kind":"entity-property",)"
          R"("property":"rival"},"property":"rival","target":"hero"},"status":"ok","unit":)" +
              std::string(kMira) + "}",
          R"({"label":"Dockside","reference":{"origin":)" + card("dock", "n1") +
              R"(,"property":"speaker","target":"hero"},"status":"ok","unit":)" + kDock + "}",
          R"({"label":"Dockside","reference":{"origin":)" + card("dock", "n2") +
              R"(,"property":"speaker","target":"hero"},"status":"ok","unit":)" + kDock + "}",
      }));
  EXPECT_FALSE(page.cursor.has_value());
  // Backlink pages never count their rows here, so total stays unset even when the page is
  // complete.
  EXPECT_FALSE(page.total.has_value());
}

TEST_F(BacklinksTest, AnEntityNothingRefersToHasAnEmptyPage) {
  Page page = links("mira");
  EXPECT_TRUE(page.items.empty());
  EXPECT_FALSE(page.cursor.has_value());
}

TEST_F(BacklinksTest, StatusFollowsTheEntitiesTableAtTheMomentOfAsking) {
  // Removing the entity leaves its references in place: hero's four turn broken and join ghost and
  // nobody, making 6. Adding it back, even without a display name, brings the count down to 2.
  rows_.remove_entity("hero");
  for (const auto& item : links("hero").items) EXPECT_EQ(item.at("status"), "broken");
  EXPECT_EQ(problems(std::nullopt).items.size(), 6u);

  rows_.entity({.id = "hero"});
  for (const auto& item : links("hero").items) EXPECT_EQ(item.at("status"), "ok");
  EXPECT_EQ(problems(std::nullopt).items.size(), 2u);
}

TEST_F(BacklinksTest, ReferenceProblemsAreTheBrokenReferencesFilteredByStatus) {
  using Statuses = std::optional<std::vector<std::string>>;
  // "ok" is dropped from the filter before it is applied, so a list holding nothing else filters
  // nothing. Any other status is compared exactly: "missing" and "Broken" match no row, and an
  // unknown status beside "broken" does no harm.
  struct Case {
    std::string name;
    Statuses statuses;
    std::vector<std::string> targets;
  } cases[] = {
      {"absent", std::nullopt, {"ghost", "nobody"}},
      {"empty", std::vector<std::string>{}, {"ghost", "nobody"}},
      {"only ok: no filter", std::vector<std::string>{"ok"}, {"ghost", "nobody"}},
      {"broken", std::vector<std::string>{"broken"}, {"ghost", "nobody"}},
      {"an unknown status", std::vector<std::string>{"missing"}, {}},
      {"unknown and broken", std::vector<std::string>{"missing", "broken"}, {"ghost", "nobody"}},
      {"a status that differs only in case", std::vector<std::string>{"Broken"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> targets;
    for (const auto& item : problems(c.statuses).items) {
      EXPECT_EQ(item.at("status"), "broken") << c.name;
      targets.push_back(item.at("reference").at("target").get<std::string>());
    }
    EXPECT_EQ(targets, c.targets) << c.name;
  }
  // Problems sort by unit too, so the abbey row comes first although it was inserted after the
  // hero references.
  Page page = problems(std::nullopt);
  ASSERT_FALSE(page.items.empty());
  EXPECT_EQ(compact(page.items[0]),
            R"({"label":"Abbey","reference":{"origin":)" + card("abbey", "n7") +
                R"(,"property":"speaker","target":"ghost"},"status":"broken","unit":)" + kAbbey +
                "}");
}

TEST_F(BacklinksTest, NextReferenceProblemSkipsExactlyOk) {
  const std::vector<std::string> statuses = {"ok", "broken", "OK", "ok", "x"};
  std::vector<std::string> seen;
  // The position lives outside the call and is moved on by it, so each call resumes after the last
  // status returned. From 0 the calls give "broken", "OK" and "x", stepping over both "ok"
  // entries, and then nothing, which ends the loop.
  std::size_t position = 0;
  while (auto status = next_reference_problem(statuses, position)) seen.emplace_back(*status);
  EXPECT_EQ(seen, (std::vector<std::string>{"broken", "OK", "x"}));
}

TEST_F(BacklinksTest, ColumnsThatAreNotJsonBecomeNull) {
  // Neither the unit nor the origin parses as JSON. The row is still listed and its status still
  // worked out, with null in those two places, so one bad row does not fail the query.
  rows_.ref("not json", "Loose", "speaker", "hero", "{half");
  Page page = links("hero");
  ASSERT_EQ(page.items.size(), 5u);
  // "not json" sorts before every unit text that opens with "{".
  const auto& item = page.items.front();
  EXPECT_EQ(compact(item), R"({"label":"Loose","reference":{"origin":null,"property":"speaker",)"
                           R"("target":"hero"},"status":"ok","unit":null})");
}

// A missing limit becomes 100, and others are held between 1 and 500. A cursor counts only if the
// whole text is a non-negative number: "+7" gives 7, while "-4", "x" and "12a" fall back to 0.
TEST(ReferencePaging, LimitIsClampedAndCursorsReadAsOffsets) {
  struct Case {
    std::optional<std::int64_t> limit;
    std::optional<std::string> cursor;
    std::int64_t want_limit;
    std::int64_t want_offset;
  } cases[] = {
      {std::nullopt, std::nullopt, 100, 0},
      {0, "x", 1, 0},
      {900, "-4", 500, 0},
      {250, "+7", 250, 7},
      {1, "", 1, 0},
      {500, "12a", 500, 0},
  };
  for (const auto& c : cases) {
    ReferencePaging paging = read_reference_paging(c.limit, c.cursor);
    EXPECT_EQ(paging.limit, c.want_limit);
    EXPECT_EQ(paging.offset, c.want_offset);
  }
}

TEST(ReferencePagingRows, FullPagesCarryACursorAndTheLimitIsHeldAt500) {
  IndexRows rows;
  rows.exec("BEGIN");
  for (int i = 0; i < 505; ++i) {
    char origin[64];
    // Zero padding makes text order equal number order. Without it n10 would sort before n2, and
    // the nodes expected at offsets 500 and 504 would be wrong.
    std::snprintf(origin, sizeof origin, R"({"kind":"graph-node","node":"n%03d"})", i);
    rows.ref(kDock, "Dockside", "speaker", "lost", origin);
  }
  rows.exec("COMMIT");

  // 505 rows with a limit of 900 held to 500 leave a second page of five, n500 to n504. That page
  // is not full, so it carries no cursor.
  auto first = backlinks(rows.db(), "lost", read_reference_paging(900, std::nullopt));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->items.size(), 500u);
  EXPECT_EQ(first->cursor, "500");
  auto rest = backlinks(rows.db(), "lost", read_reference_paging(900, *first->cursor));
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->items.size(), 5u);
  EXPECT_FALSE(rest->cursor.has_value());
  EXPECT_EQ(rest->items[0].at("reference").at("origin").at("node"), "n500");

  // Limit 0 becomes 1 and offset 504 lands on the last row. The cursor depends on the page being
  // full, not on rows remaining, so a caller that follows "505" must expect an empty page.
  auto one = reference_problems(rows.db(), std::nullopt, read_reference_paging(0, "504"));
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->items.size(), 1u);
  EXPECT_EQ(one->cursor, "505") << "a full page carries a cursor even at the end";
  EXPECT_EQ(one->items[0].at("reference").at("origin").at("node"), "n504");
}

}  // namespace
}  // namespace storloom::index
