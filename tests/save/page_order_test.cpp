/*
 * Checks how the order of a page's entities is read, rearranged, found on disk and extended. The
 * first two tests pass plain values to read_order and arranged. The others build entities/hero in
 * a temporary folder of their own, call entities_on_disk or insert_entity, and compare ids, file
 * bytes or the error.
 */
#include "pages/page_order.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fs/canonical_json.h"
#include "fs/revision.h"
#include "support/temp_dir.h"

namespace storloom::pages {
namespace {

namespace stdfs = std::filesystem;
using json::Value;
using testing::TempDir;
using Ids = std::vector<std::string>;

TEST(ReadOrder, KeepsTextElementsInOrderAndReadsAnythingElseAsEmpty) {
  struct Case {
    const char* name;
    Value value;
    Ids order;
  };
  // Repeats survive reading, so "b" comes back twice; dropping them is left to arranged. A value
  // of the wrong shape gives an empty order rather than an error.
  const Case cases[] = {
      {"ids with repeats", {{"entities", {"b", "a", "b"}}, {"template", "hero"}}, {"b", "a", "b"}},
      {"non-text elements skipped",
       {{"entities", {"a", 1, nullptr, Value::object(), "c"}}},
       {"a", "c"}},
      {"not an object", Value::array({"a", "b"}), {}},
      {"no entities member", {{"template", "hero"}}, {}},
      {"entities not a list", {{"entities", "a"}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_order(c.value), c.order) << c.name;
}

TEST(Arranged, RequestedIdsFirstThenTheRestInTheirFormerOrder) {
  struct Case {
    Ids current;
    Ids requested;
    Ids order;
  };
  // In the first row "c" and "a" move to the front, "x" is dropped because the page lacks it, the
  // second "a" is ignored, and "b" follows. In the last row the repeated "a" of the current order
  // comes out once, giving c, a, b.
  const Case cases[] = {
      {{"a", "b", "c"}, {"c", "a", "x", "a"}, {"c", "a", "b"}},
      {{"a", "b", "c"}, {}, {"a", "b", "c"}},
      {{}, {"a", "b"}, {}},
      {{"a", "b", "a", "c"}, {"c"}, {"c", "a", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(arranged(c.current, c.requested), c.order) << ::testing::PrintToString(c.requested);
  }
}

TEST(EntitiesOnDisk, ListsEntityFilesOfShardFoldersSorted) {
  TempDir dir;
  dir.write("entities/hero/zo/zora.json", "{}");
  dir.write("entities/hero/ab/abe.json", "{}");
  dir.write("entities/hero/ab/abby.json", "{}");
  dir.write("entities/hero/ab/notes.txt", "");
  dir.write("entities/hero/x/x.json", "{}");
  dir.write("entities/hero/index.json", "{\"entities\": [\"zora\"]}");
  dir.write("elsewhere/linked/ghost.json", "{}");
  // The link sits where a shard folder would, so "ghost" would show up if linked folders were
  // entered. The index.json directly below hero must not yield an id either.
  stdfs::create_symlink(dir.path() / "elsewhere/linked", dir.path() / "entities/hero/li");
  auto ids = entities_on_disk(dir.path(), "hero");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (Ids{"abby", "abe", "x", "zora"}));

  // A page with no folder at all is an empty list, not a failure.
  auto none = entities_on_disk(dir.path(), "villain");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Uses EXPECT because the ASSERT macros need a function returning void; on failure the caller goes
// on with an empty token.
std::string token(const stdfs::path& path) {
  auto revision = fs::revision_of(path);
  EXPECT_TRUE(revision.has_value());
  return revision.value_or("");
}

TEST(InsertEntity, APageWithoutAnOrderFileStaysWithoutOne) {
  TempDir dir;
  dir.write("entities/hero/ne/new-one.json", "{}");
  ASSERT_TRUE(insert_entity(dir.path(), "hero", "new-one").has_value());
  EXPECT_FALSE(stdfs::exists(dir.path() / "entities/hero/index.json"));
}

TEST(InsertEntity, AppendsToAnOrderFileThatDoesNotListTheId) {
  TempDir dir;
  const auto order = dir.write("entities/hero/index.json",
                               R"({"entities": ["b", "a"], "template": "hero", "extra": 1})");
  // The file is rebuilt, not patched: "extra" disappears, and "c" goes to the end instead of being
  // sorted in.
  ASSERT_TRUE(insert_entity(dir.path(), "hero", "c").has_value());
  EXPECT_EQ(TempDir::read(order),
            fs::to_pretty_json({{"entities", {"b", "a", "c"}}, {"template", "hero"}}));
}

// The compact spacing and the member "x" would not survive the rewrite that an append makes, so
// the same bytes show that a listed id leaves the file alone.
TEST(InsertEntity, AnOrderFileThatListsTheIdKeepsItsBytesAndRevision) {
  TempDir dir;
  const auto order = dir.write("entities/hero/index.json", R"({"entities":["c"],"x":1})");
  const std::string before = token(order);
  ASSERT_TRUE(insert_entity(dir.path(), "hero", "c").has_value());
  EXPECT_EQ(TempDir::read(order), R"({"entities":["c"],"x":1})");
  EXPECT_EQ(token(order), before);
}

// Text in place of the list counts as an empty order, as in read_order, so "abc" is lost. The old
// file has no template; "hero" comes from the page argument.
TEST(InsertEntity, AnOrderFileThatIsNotAListGetsOnlyTheNewId) {
  TempDir dir;
  const auto order = dir.write("entities/hero/index.json", R"({"entities": "abc"})");
  ASSERT_TRUE(insert_entity(dir.path(), "hero", "c").has_value());
  EXPECT_EQ(TempDir::read(order), fs::to_pretty_json({{"entities", {"c"}}, {"template", "hero"}}));
}

// Unparseable text, unlike JSON of the wrong shape, stops the insertion, and the broken file stays
// as it was.
TEST(InsertEntity, AnOrderFileThatIsNotJsonIsTheAnswer) {
  TempDir dir;
  const auto order = dir.write("entities/hero/index.json", "{\"entities\": [");
  auto inserted = insert_entity(dir.path(), "hero", "c");
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error().kind(), ErrorKind::kInvalid);
  EXPECT_EQ(TempDir::read(order), "{\"entities\": [");
}

}  // namespace
}  // namespace storloom::pages
