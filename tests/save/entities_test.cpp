/*
 * Drives the commands that save, load, delete, list and search entities and that arrange a
 * template's page. Three places have to agree after each change: the entity's file, the page's
 * order file if there is one, and the index. An entity's path follows from its template and id,
 * but files can also be copied or moved from outside, so the last tests add other files with the
 * same id and check which one answers. They pass such changes to the index themselves, path by
 * path or as a full pass over the folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/canonical_json.h"
#include "index/index_ops.h"
#include "index/reconcile.h"
#include "save_fixture.h"
#include "support/index_dump.h"

namespace storloom::testing {
namespace {

namespace stdfs = std::filesystem;
using json::Value;
using Ids = std::vector<std::string>;

Value entity(const char* id, const char* name = "Someone") {
  return Value{{"id", id}, {"name", name}, {"template", "hero"}};
}

// The first two characters of the id name the shard folder: "mara" gives
// entities/hero/ma/mara.json. substr takes what is there, so "x" gives entities/hero/x/x.json.
std::string entity_path(const std::string& id) {
  return "entities/hero/" + id.substr(0, 2) + "/" + id + ".json";
}

class Entities : public ::testing::Test {
 protected:
  void SetUp() override { core_.seat_project(); }

  Value save(const char* id) {
    return core_.ok(core_.call("storloom_save_entity", {{"entity", entity(id)}}));
  }
  // Text that does not parse records a failure and yields null, which the caller's comparison then
  // rejects too.
  Value order() {
    auto text = json::parse_strict(TempDir::read(core_.root() / "entities/hero/index.json"));
    EXPECT_TRUE(text.has_value());
    return text.value_or(Value());
  }
  // Writes straight to disk, past the commands, to set up a page as it might be found. The folder
  // comes first because a stream cannot create it.
  void write_order(const Value& value) {
    stdfs::create_directories(core_.root() / "entities/hero");
    std::ofstream(core_.root() / "entities/hero/index.json") << fs::to_pretty_json(value);
  }
  Ids indexed(const char* id) {
    return core_.column("SELECT path FROM entities WHERE id = ?1", id);
  }

  SaveFixture core_;
};

TEST_F(Entities, SaveLoadAndDeleteKeepTheIndexInStep) {
  Value receipt = save("mara");
  EXPECT_EQ(receipt["units"],
            Value::array({{{"entity", "mara"}, {"kind", "entity"}, {"template", "hero"}}}));
  EXPECT_EQ(indexed("mara"), Ids{"entities/hero/ma/mara.json"});
  // A page without an order file keeps going without one.
  EXPECT_FALSE(stdfs::exists(core_.root() / "entities/hero/index.json"));

  Value loaded = core_.ok(core_.call("storloom_load_entity", {{"id", "mara"}}));
  EXPECT_EQ(loaded, (Value{{"revision", receipt["revision"]}, {"value", entity("mara")}}));

  // A delete is guarded by the revision just as a save is; after the refusal both the file and its
  // index row must still be there.
  Value stale = core_.error(
      core_.call("storloom_delete_entity", {{"id", "mara"}, {"expectedRevision", "1:1"}}));
  EXPECT_EQ(stale["reason"], "conflict");
  EXPECT_TRUE(stdfs::exists(core_.root() / "entities/hero/ma/mara.json"));
  EXPECT_EQ(indexed("mara"), Ids{"entities/hero/ma/mara.json"});

  EXPECT_EQ(core_.ok(core_.call("storloom_delete_entity",
                                {{"id", "mara"}, {"expectedRevision", receipt["revision"]}})),
            Value(nullptr));
  EXPECT_FALSE(stdfs::exists(core_.root() / "entities/hero/ma/mara.json"));
  EXPECT_TRUE(indexed("mara").empty());
  EXPECT_EQ(core_.error(core_.call("storloom_load_entity", {{"id", "mara"}}))["subject"],
            (Value{{"id", "mara"}, {"kind", "entity"}}));
}

TEST_F(Entities, ShortIdsGetAFolderOfTheirWholeName) {
  save("x");
  EXPECT_EQ(indexed("x"), Ids{"entities/hero/x/x.json"});
}

TEST_F(Entities, ANewEntityJoinsAnExistingOrderAndAnOldOneLeavesItAlone) {
  // Neither a nor b has a file, yet both keep their places. The rewrite carries over entities and
  // template alone, so note is gone afterwards.
  write_order({{"entities", {"b", "a"}}, {"template", "hero"}, {"note", "dropped"}});
  save("cara");
  EXPECT_EQ(order(), (Value{{"entities", {"b", "a", "cara"}}, {"template", "hero"}}));

  // cara exists by now but is taken off the order here. Saving it again is a change, not an
  // addition, so it is not put back and the token stays the same.
  write_order({{"entities", {"b"}}, {"template", "hero"}});
  const std::string before = token_of(core_.root() / "entities/hero/index.json");
  core_.ok(core_.call("storloom_save_entity", {{"entity", entity("cara", "Cara")}}));
  EXPECT_EQ(token_of(core_.root() / "entities/hero/index.json"), before);
}

TEST_F(Entities, DeletingTakesEveryListingOffThePage) {
  save("dora");
  // The id stands in the list twice, so removing just the first match would leave one behind.
  write_order({{"entities", {"dora", "a", "dora"}}, {"template", "hero"}});
  stdfs::remove(core_.root() / entity_path("dora"));  // already gone from the disk
  // With no file and no expected revision, the delete still succeeds and clears the order and the
  // index.
  core_.ok(core_.call("storloom_delete_entity", {{"id", "dora"}}));
  EXPECT_EQ(order(), (Value{{"entities", {"a"}}, {"template", "hero"}}));
  EXPECT_TRUE(indexed("dora").empty());
}

TEST_F(Entities, MalformedEntitiesAreRefusedEvenWithoutAProject) {
  // No project is open in this one. Getting a message about the entity shows that its shape is
  // checked before the project is asked for.
  SaveFixture closed;
  struct Case {
    Value entity;
    const char* message;
  };
  const Case cases[] = {
      {Value{{"template", "hero"}}, "That entity has no identifier."},
      {Value{{"id", "a"}}, "That entity names no template."},
      {Value{{"id", "a/b"}, {"template", "hero"}},
       "That name has characters StorLoom cannot use in a file name."},
      {Value{{"id", "a"}, {"template", ".."}},
       "That name has characters StorLoom cannot use in a file name."},
  };
  for (const Case& c : cases) {
    Value refused = closed.error(closed.call("storloom_save_entity", {{"entity", c.entity}}));
    EXPECT_EQ(refused["message"], c.message) << c.entity;
  }
}

TEST_F(Entities, ArrangingAPage) {
  write_order({{"entities", {"a", "b", "c"}}, {"template", "hero"}});
  // From a, b, c the request c, a, x, a takes c and a, skips x, which is not on the page, and
  // skips the second a. Nobody named b, so it goes to the end: c, a, b.
  Value receipt = core_.ok(core_.call("storloom_arrange_page",
                                      {{"template", "hero"}, {"entities", {"c", "a", "x", "a"}}}));
  EXPECT_EQ(order(), (Value{{"entities", {"c", "a", "b"}}, {"template", "hero"}}));
  EXPECT_EQ(receipt["revision"], token_of(core_.root() / "entities/hero/index.json"));
  EXPECT_EQ(receipt["units"], Value::array({{{"kind", "entity-index"}, {"template", "hero"}}}));

  const std::string bytes = TempDir::read(core_.root() / "entities/hero/index.json");
  Value stale = core_.error(
      core_.call("storloom_arrange_page",
                 {{"template", "hero"}, {"entities", {"b"}}, {"expectedRevision", "1:1"}}));
  EXPECT_EQ(stale["reason"], "conflict");
  EXPECT_EQ(TempDir::read(core_.root() / "entities/hero/index.json"), bytes);
}

TEST_F(Entities, ArrangingAPageWithoutAnOrderFileStartsFromTheDisk) {
  save("zed");
  save("amy");
  save("kit");
  // There is no order file yet to compare the revision with, so "1:1" causes no conflict here.
  core_.ok(core_.call("storloom_arrange_page",
                      {{"template", "hero"}, {"entities", {"kit"}}, {"expectedRevision", "1:1"}}));
  // Saved as zed, amy, kit, they come out with the requested kit first and the others by id, not
  // by age.
  EXPECT_EQ(order(), (Value{{"entities", {"kit", "amy", "zed"}}, {"template", "hero"}}));
}

// Another file that holds an entity's id (a file manager's copy beside it, sorting before it, or
// its only file in another shard folder) never stops its saves: each load-edit-save round lands
// where the next load finds it, and the index answers what a fresh read of the folder answers.
TEST(EntityCopies, LoadEditSaveRoundsLandBesideAnotherFileOfTheId) {
  index::testing::FixedClock clock;
  fs::ScopedWallClock pinned{clock};
  const std::string own = entity_path("mara");
  struct Case {
    const char* name;
    std::string other;  // the other file of the id
    bool keep_own;      // the entity's own file stays beside it
    bool same_time;     // the copy keeps the original's modification time (cp -p)
  };
  // A space and "-" both sort before ".", so "mara (copy).json" and "mara-old.json" come ahead of
  // mara.json when names are compared byte by byte. In the last case the one file left is in zz,
  // where entity_path would not put it.
  const Case cases[] = {
      {"a copy named (copy)", "entities/hero/ma/mara (copy).json", true, false},
      {"a copy named (1)", "entities/hero/ma/mara (1).json", true, false},
      {"a copy named -old", "entities/hero/ma/mara-old.json", true, false},
      {"a copy with the original's time", "entities/hero/ma/mara (copy).json", true, true},
      {"only in another shard folder", "entities/hero/zz/mara.json", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SaveFixture core;
    core.seat_project();
    core.ok(core.call("storloom_save_entity", {{"entity", entity("mara", "Mara")}}));
    stdfs::create_directories((core.root() / c.other).parent_path());
    stdfs::copy_file(core.root() / own, core.root() / c.other);
    // Equal times leave nothing in the modification time to tell the copy from the original.
    if (c.same_time) {
      stdfs::last_write_time(core.root() / c.other, stdfs::last_write_time(core.root() / own));
    }
    if (!c.keep_own) stdfs::remove(core.root() / own);
    // What the watcher does with the changed files.
    for (const std::string& relative : {own, c.other}) {
      ASSERT_TRUE(index::ingest::update_file(*core.index(), core.root(), relative).has_value());
    }

    for (const char* name : {"Mara once", "Mara twice"}) {
      SCOPED_TRACE(name);
      // In the shard folder case the first load reads zz/mara.json, while the save lands in
      // ma/mara.json. The second round then has to start from that new file.
      Value loaded = core.ok(core.call("storloom_load_entity", {{"id", "mara"}}));
      Value edited = loaded["value"];
      edited["name"] = name;
      Value receipt = core.ok(core.call(
          "storloom_save_entity", {{"entity", edited}, {"expectedRevision", loaded["revision"]}}));
      EXPECT_EQ(core.ok(core.call("storloom_load_entity", {{"id", "mara"}})),
                (Value{{"revision", receipt["revision"]}, {"value", edited}}));
    }
    EXPECT_EQ(core.column("SELECT path FROM entities WHERE id = ?1", "mara"), Ids{own});
    EXPECT_EQ(index::testing::dump_index(*core.index(), true),
              index::testing::fresh_dump(core.root(), true));
  }
}

// A copy beside an entity that can no longer be read (a link out of the project, or a file the
// system refuses) never hides the entity once its own file is gone: the file in another shard
// folder gives it to a load, the listing and search, and still does after the next open.
TEST(EntityCopies, ACopyThatCannotBeReadNeverHidesTheEntity) {
  index::testing::FixedClock clock;
  fs::ScopedWallClock pinned{clock};
  const std::string own = entity_path("mara");
  const std::string copy = "entities/hero/ma/mara (copy).json";
  const std::string elsewhere = "entities/hero/zz/mara.json";
  for (const bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "a link out of the project" : "a file the system refuses");
    SaveFixture core;
    core.seat_project();
    core.ok(core.call("storloom_save_entity", {{"entity", entity("mara", "Mara")}}));
    stdfs::copy_file(core.root() / own, core.root() / copy);
    stdfs::create_directories((core.root() / elsewhere).parent_path());
    // The different name lets the checks below tell this file from the original and its copy.
    std::ofstream(core.root() / elsewhere) << fs::to_pretty_json(entity("mara", "Mara elsewhere"));
    ASSERT_TRUE(index::ingest::reconcile(*core.index(), core.root()).has_value());

    // Declared outside the branches so that the refusal lasts through the checks. installed comes
    // second and so is destroyed first, while the object it was given still exists.
    std::optional<index::testing::UnreadableFile> refused;
    std::optional<fs::ScopedFileOps> installed;
    if (linked) {
      const stdfs::path outside = core.root().parent_path() / "outside.json";
      stdfs::rename(core.root() / copy, outside);
      stdfs::create_symlink(outside, core.root() / copy);
    } else {
      refused.emplace("mara (copy).json");
      installed.emplace(*refused);
    }
    // What the watcher does with the changed copy, then with the removed own file.
    ASSERT_TRUE(index::ingest::update_file(*core.index(), core.root(), copy).has_value());
    // The own file goes last, when the copy beside it can no longer be read, so the id has to pass
    // to the file in zz.
    stdfs::remove(core.root() / own);
    ASSERT_TRUE(index::ingest::update_file(*core.index(), core.root(), own).has_value());

    for (const char* when : {"live", "after the next open"}) {
      SCOPED_TRACE(when);
      if (std::string_view(when) != "live") {
        // The full pass must reach the same result as the single updates and not bring the copy
        // back.
        ASSERT_TRUE(index::ingest::reconcile(*core.index(), core.root()).has_value());
      }
      Value loaded = core.ok(core.call("storloom_load_entity", {{"id", "mara"}}));
      EXPECT_EQ(loaded["value"], entity("mara", "Mara elsewhere"));
      Value listed = core.ok(core.call("storloom_list_entities", {{"query", Value::object()}}));
      // The copy and the file in zz are both still in the folder, yet the entity has to be listed
      // exactly once.
      EXPECT_EQ(listed["total"], 1) << listed;
      Value found = core.ok(core.call("storloom_search_query", {{"query", {{"text", "mara"}}}}));
      EXPECT_EQ(found["items"].size(), 1u) << found;
    }
  }
}

}  // namespace
}  // namespace storloom::testing
