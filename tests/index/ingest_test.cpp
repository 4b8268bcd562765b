/*
 * Checks that taking one changed file into an index, or forgetting a deleted one, leaves the same
 * dump as reading the whole project into a fresh index. Workspace holds a scratch copy of the
 * fixture project and an index read from it; a test changes the copy through change(), calls one
 * of the `_locked` functions and compares dump() with fresh_dump(). The file has to change on disk
 * first, because fresh_dump() reads the folder as it stands. Other tests make a step fail, with a
 * temporary trigger in the database or an unreadable file, and check which rows are left.
 */
#include "index/ingest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fs/canonical_json.h"
#include "fs/file_ops.h"
#include "fs/revision.h"
#include "paths/units.h"
#include "support/index_dump.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace storloom::index::ingest {
namespace {

namespace stdfs = std::filesystem;
using storloom::testing::TempDir;
using namespace storloom::index::testing;

// A copy of the fixture project with an index read from it.
class Workspace {
 public:
  Workspace() {
    // The copy is what lets tests rewrite and delete files while the checked-in fixture stays as
    // it is. It has to be complete before read_project() runs, or the index would start without
    // some of its rows.
    stdfs::copy(fixture_project(), project(), stdfs::copy_options::recursive);
    db_.emplace(fresh_index(dir_.path()));
    read_project(*db_, project());
  }
  stdfs::path project() const { return dir_.path() / "project"; }
  Database& db() { return *db_; }
  // Passes the same second argument to dump_index as fresh_dump() does; the two texts can only be
  // compared while both calls agree on it.
  std::string dump() { return dump_index(*db_, true); }

  // The index a fresh read of the project folder as it is now gives.
  std::string fresh_dump() const {
    // Declared before the database, so that the database is destroyed first, while its folder
    // still exists. A folder of its own keeps this index apart from the one under test.
    TempDir other;
    Database fresh = fresh_index(other.path());
    read_project(fresh, project());
    return dump_index(fresh, true);
  }
  void change(const std::string& relative, const std::optional<std::string>& content) const {
    // Tests whether there is content, not whether it is empty: an empty string still writes an
    // empty file, and only std::nullopt deletes.
    if (content) {
      dir_.write("project/" + relative, *content);
    } else {
      stdfs::remove(project() / relative);
    }
  }

 private:
  // Declared before `db_`, so the folder is there before the index is opened in it and outlives
  // the open database. `db_` is optional because the constructor fills it only after the project
  // has been copied.
  TempDir dir_;
  std::optional<Database> db_;
};

class IngestTest : public ::testing::Test {
 protected:
  // Must stay above `pinned_`, which is built from it: members are initialised in the order of
  // declaration. With the clock pinned for the whole test, the index under test and the fresh one
  // are read at the same time of day.
  FixedClock clock_;
  fs::ScopedWallClock pinned_{clock_};
};

// One edit to the fixture copy. `path` is relative to the project folder and goes unchanged to
// both Workspace::change() and the function under test.
struct Change {
  const char* name;
  std::string path;
  std::optional<std::string> content;  // none: the file is deleted
};

// Shared by three tests, which pick from it by `content`: updating runs every entry, forgetting
// only the deletions, and updating a written file only the entries whose content parses. A new
// entry has to alter the dump, since both update tests also check that the rows are no longer the
// old ones.
const std::vector<Change>& changes() {
  static const std::vector<Change> kChanges = {
      {"entity renamed with other references", "entities/character/ad/ada.json",
       R"({"id":"ada","template":"character","properties":{"name":"Ada Rook",
           "mentor":{"target":"hangar"}}})"},
      {"entity that changes its id", "entities/character/bo/bob.json",
       R"({"id":"robert","template":"character","properties":{"name":"Robert"}})"},
      {"scene retitled: its cards and sequence files follow", "graphs/intro/loose.json",
       R"({"id":"intro","title":"Prologue","nodes":[{"id":"n1","kind":"dialogue",
           "speaker":"bob","text":"Only me now."}],"edges":[]})"},
      {"sequence file with new cards and edges", "graphs/intro/seq-s1.json",
       R"({"nodes":[{"id":"s1n9","kind":"jump","targetGraph":"intro","targetNode":"n1"}],
           "edges":[{"id":"e9","source":"s1n9","target":"n1","label":"back"}]})"},
      {"script rewritten", "scripts/pilot.script.json",
       R"({"id":"pilot","title":"Pilot, second draft","doc":{"type":"doc","content":[
           {"type":"scene","attrs":{"id":"sc9"},"content":[{"type":"action",
           "attrs":{"id":"x1"},"content":[{"type":"text","text":"Silence."}]}]}]}})"},
      {"template edited", "templates/character.json", R"({"id":"character","name":"Person"})"},
      {"new entity", "entities/location/ru/runway.json",
       R"({"id":"runway","template":"location","properties":{"title":"Runway"}})"},
      {"entity deleted", "entities/character/ad/ada.json", std::nullopt},
      {"sequence file deleted", "graphs/intro/seq-s1.json", std::nullopt},
      {"scene's loose file deleted: its sequence files show the scene's id",
       "graphs/intro/loose.json", std::nullopt},
      {"script deleted", "scripts/pilot.script.json", std::nullopt},
      {"entity no longer valid JSON", "entities/location/ha/hangar.json", "{\"id\": \"hangar\","},
      {"scene no longer valid JSON", "graphs/intro/seq-s1.json", "[1, 2"},
      {"scene's loose file no longer valid JSON", "graphs/intro/loose.json", "{\"id\": "},
  };
  return kChanges;
}

// Reading one changed file into an index must leave it exactly as a full read of the changed
// project would: every old row of the file gone, no row of another file touched.
// The row texts made without building a value are the bytes the value's compact text has.
TEST(CompactObject, WritesWhatTheCompactWriterWritesForTheSameObject) {
  // The texts cover what a JSON writer must escape or pass through: quotes, backslashes, control
  // characters and characters outside ASCII. The one with a nul inside gives its length, 3 + 1 + 4
  // = 8, because a string built from the bare literal would stop at the nul.
  const std::vector<std::string> texts = {"",
                                          "plain",
                                          "quote \" and \\ backslash",
                                          "line\nbreak\ttab\r",
                                          std::string("nul\0byte", 8),
                                          "\x01\x1f control",
                                          "caf\u00e9 \u2028 \U0001F600",
                                          "/slash"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The std::nullopt for `node` must come out as a null member; leaving the key out would give
    // other bytes than the value with nullptr.
    EXPECT_EQ(compact_object({{"entity", text}, {"kind", "entity"}, {"node", std::nullopt}}),
              json::value_to_string(
                  json::Value{{"entity", text}, {"kind", "entity"}, {"node", nullptr}}));
  }
  // Compared with an explicit empty object: no members at all must still give an object, not null.
  EXPECT_EQ(compact_object({}), json::value_to_string(json::Value::object()));
}

TEST_F(IngestTest, UpdatingAFileMatchesAFreshRead) {
  for (const Change& c : changes()) {
    SCOPED_TRACE(c.name);
    // A new workspace for each change, so that no change builds on the rows or files another one
    // left.
    Workspace w;
    const std::string before = w.dump();
    w.change(c.path, c.content);
    // Deletions go through the same call: the file is already gone from the folder, and the update
    // has to clear its rows by finding nothing there.
    auto done = update_file_locked(w.db(), w.project(), c.path);
    ASSERT_TRUE(done.has_value()) << done.error().to_text();
    const std::string after = w.dump();
    // Guards the check below. If a change had no effect on the rows, an update that did nothing
    // would match the fresh read as well.
    EXPECT_NE(after, before);
    EXPECT_EQ(after, w.fresh_dump());
  }
}

// A file just written, handed over with its value and token, gives the rows a read of it gives.
TEST_F(IngestTest, UpdatingAWrittenFileMatchesAFreshRead) {
  for (const Change& c : changes()) {
    if (!c.content) continue;
    auto value = json::parse_strict(*c.content);
    // The entries with broken JSON are left out here, because the function under test is handed a
    // parsed value and these have none.
    if (!value) continue;
    SCOPED_TRACE(c.name);
    Workspace w;
    const std::string before = w.dump();
    w.change(c.path, c.content);
    // Taken after the new content is on disk, so that the revision and `value` describe the same
    // file. One taken before the write would belong to the old content, and the recorded revision
    // would not be the one a fresh read finds.
    auto revision = fs::revision_of(w.project() / c.path);
    ASSERT_TRUE(revision.has_value());
    auto done = update_written_file_locked(w.db(), w.project(), c.path, *value, *revision);
    ASSERT_TRUE(done.has_value()) << done.error().to_text();
    const std::string after = w.dump();
    EXPECT_NE(after, before);
    EXPECT_EQ(after, w.fresh_dump());
  }
}

TEST_F(IngestTest, ForgettingAFileMatchesAFreshReadWithoutIt) {
  for (const Change& c : changes()) {
    if (c.content) continue;
    SCOPED_TRACE(c.name);
    Workspace w;
    // The file leaves the folder before the index forgets it, so that fresh_dump() sees a project
    // without it. Other files' rows may have to change too: without `graphs/intro/loose.json`, the
    // rows of the scene's sequence files fall back to the scene's id.
    w.change(c.path, std::nullopt);
    auto done = forget_file_locked(w.db(), w.project(), c.path);
    ASSERT_TRUE(done.has_value()) << done.error().to_text();
    EXPECT_EQ(w.dump(), w.fresh_dump());
  }
}

// A path that names no unit is left alone entirely, even a files row someone wrote for it.
TEST_F(IngestTest, ForgettingAPathThatNamesNoUnitTouchesNothing) {
  Workspace w;
  // Puts in rows for two of the three paths by hand. Forgetting by path alone, without asking
  // first whether the path names a unit, would delete them and show in the dump. The dump to
  // compare with is therefore taken after this insert.
  ASSERT_TRUE(w.db().exec(
      "INSERT INTO files VALUES ('project.storloom.json', '1:1'), ('graphs/oneshot.graph.json', "
      "'2:2')"));
  const std::string before = w.dump();
  for (const char* path :
       {"project.storloom.json", "graphs/oneshot.graph.json", "audio/takes.json"}) {
    ASSERT_TRUE(forget_file_locked(w.db(), w.project(), path).has_value());
  }
  EXPECT_EQ(w.dump(), before);
}

// A script of `lines` lines as the editor writes it, in scenes of twenty: a cue, dialogue and
// action, each line with an id of its own.
json::Value long_script(int lines) {
  json::Value scenes = json::Value::array();
  for (int line = 0; line < lines; ++line) {
    if (line % 20 == 0) {
      scenes.push_back({{"attrs", {{"id", "sc" + std::to_string(line / 20)}}},
                        {"content", json::Value::array()},
                        {"type", "scene"}});
    }
    static const char* const kTypes[] = {"character", "dialogue", "action"};
    const char* type = kTypes[line % 3];
    // Every cue has the same words while the other lines carry their number, so only the cues
    // repeat each other's text.
    const std::string words =
        line % 3 == 0 ? "MARA" : "The tide comes in at dusk, line " + std::to_string(line) + ".";
    scenes.back()["content"].push_back(
        {{"attrs", {{"id", "l" + std::to_string(line)}}},
         {"content", json::Value::array({{{"text", words}, {"type", "text"}}})},
         {"type", type}});
  }
  return {{"doc", {{"content", std::move(scenes)}, {"type", "doc"}}},
          {"id", "long"},
          {"kind", "script"},
          {"title", "Long"}};
}

// Each search row of the file with unit `unit`: its columns (row id left out) to its row ids.
std::map<std::string, std::set<std::int64_t>> search_row_ids(Database& db, std::string_view unit) {
  auto statement = db.prepare(
      "SELECT s.rowid, s.title, s.body, s.kind, s.location, s.partition, s.context, r.graph "
      "FROM search_index s JOIN search_rows r ON r.row = s.rowid WHERE r.unit = ?1");
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a map. The early return below then gives an empty map.
  EXPECT_TRUE(statement.has_value());
  std::map<std::string, std::set<std::int64_t>> rows;
  if (!statement) return rows;
  statement->bind(1, unit);
  // A step that fails ends the loop as the end of the rows does; the map then holds what was read
  // up to there.
  while (statement->step().value_or(false)) {
    std::string columns;
    // Starts at 1 because column 0 is the row id, which becomes the map's value and must not be
    // part of the key: the key has to be equal before and after a save even where the id is not.
    for (int c = 1; c < statement->column_count(); ++c) {
      columns += (statement->is_null(c) ? "null" : statement->text(c)) + " | ";
    }
    // A set, because two rows of one file can agree in all these columns; both ids are then kept
    // under one key.
    rows[columns].insert(statement->integer(0));
  }
  return rows;
}

// An edit works on the script in place. The test then writes that same value to the folder and, in
// the saved case, also hands it over, so file and value agree.
struct ScriptEdit {
  const char* name;
  std::function<void(json::Value& script)> edit;
};

// Gives a reference into `script`, so inserting, erasing or swapping in the result alters the
// script itself. `scene` counts from 0 and must be a scene the script has.
json::Value& scene_lines(json::Value& script, int scene) {
  return script["doc"]["content"][static_cast<std::size_t>(scene)]["content"];
}

// Saving a long script after a small edit changes only the rows of the lines that changed: every
// other row keeps its row id, and the file's rows are still those a fresh read gives.
TEST_F(IngestTest, ALongScriptEditedAndReadAgainMatchesAFreshReadAndKeepsItsOtherRows) {
  const std::string path = "scripts/long.script.json";
  // The `unit` column is matched against the unit's JSON text, so the unit worked out from the
  // path is turned into that text before it is bound in search_row_ids().
  const std::string unit = json::value_to_string(paths::unit_for_path(path).value());
  const std::vector<ScriptEdit> edits = {
      {"one line's words",
       [](json::Value& s) { scene_lines(s, 12)[4]["content"][0]["text"] = "Changed words."; }},
      {"a line put in",
       [](json::Value& s) {
         json::Value& lines = scene_lines(s, 7);
         lines.insert(
             lines.begin() + 3,
             json::Value{
                 {"attrs", {{"id", "new1"}}},
                 {"content", json::Value::array({{{"text", "A new line."}, {"type", "text"}}})},
                 {"type", "action"}});
       }},
      {"a line taken out",
       [](json::Value& s) {
         json::Value& lines = scene_lines(s, 20);
         lines.erase(lines.begin() + 5);
       }},
      {"two lines swapped",
       [](json::Value& s) { std::swap(scene_lines(s, 3)[4], scene_lines(s, 3)[5]); }},
      {"a cue renamed: its dialogue's speaker changes",
       [](json::Value& s) { scene_lines(s, 9)[1]["content"][0]["text"] = "JONAS"; }},
      {"a line given another's id and words",
       [](json::Value& s) { scene_lines(s, 5)[2] = scene_lines(s, 5)[5]; }},
      {"the script retitled: every line's context changes",
       [](json::Value& s) { s["title"] = "Long, second draft"; }},
      {"saved unchanged", [](json::Value&) {}},
  };
  // Each edit runs both ways, with the value handed over and with the file read from the folder,
  // as both must keep the untouched rows.
  for (bool written : {true, false}) {
    for (const ScriptEdit& e : edits) {
      SCOPED_TRACE(std::string(e.name) + (written ? ", saved" : ", read from the folder"));
      Workspace w;
      json::Value script = long_script(500);
      w.change(path, fs::to_pretty_json(script));
      ASSERT_TRUE(update_file_locked(w.db(), w.project(), path).has_value());
      // Taken after the script's first read and before the edit, so these are the ids the
      // unchanged lines have to keep.
      const auto before = search_row_ids(w.db(), unit);

      e.edit(script);
      w.change(path, fs::to_pretty_json(script));
      auto done = written ? update_written_file_locked(w.db(), w.project(), path, script,
                                                       fs::revision_of(w.project() / path).value())
                          : update_file_locked(w.db(), w.project(), path);
      ASSERT_TRUE(done.has_value()) << done.error().to_text();
      EXPECT_EQ(w.dump(), w.fresh_dump());

      // Rows that stayed keep their ids: of the rows with the same columns before and after,
      // the fewer ids are among the others.
      std::vector<std::string> written_again;
      for (const auto& [columns, ids] : search_row_ids(w.db(), unit)) {
        auto old = before.find(columns);
        // Columns that were not there before belong to a line that is new or was changed, and such
        // a row may have any id.
        if (old == before.end()) continue;
        const std::set<std::int64_t>* fewer = &ids;
        const std::set<std::int64_t>* more = &old->second;
        if (fewer->size() > more->size()) std::swap(fewer, more);
        // Example: ids {10, 11} before and {11} after pass, as one of two equal rows went; {10}
        // before and {10, 57} after pass, as one was added. {10} before and {57} after fail,
        // because the row was deleted and written again. std::includes needs sorted ranges, which
        // std::set gives.
        if (!std::includes(more->begin(), more->end(), fewer->begin(), fewer->end())) {
          written_again.push_back(columns);
        }
      }
      // Collecting the columns first lets one failure message list every row that was written
      // again, not just the first.
      EXPECT_THAT(written_again, ::testing::IsEmpty());
    }
  }
}

// A file change together with the database step that is to fail during it. `trigger` holds only
// the timing, the event and the table, and the test puts the rest of the statement around it.
struct Fault {
  const char* name;
  const char* trigger;  // a temporary trigger that makes one write of the update fail
  std::string path;
  std::string content;
};

// A database failure at any step of an update rolls the whole file back: the index still holds
// the file's previous rows, and the next update, without the fault, succeeds.
TEST_F(IngestTest, AFailureMidwayKeepsThePreviousRows) {
  // The three contents are chosen so that each trigger has a statement to fire on: this one has a
  // reference to `hangar`, the scene has a new title to carry and an edge, and the script has one
  // line to write.
  const std::string ada =
      R"({"id":"ada","template":"character","properties":{"name":"Ada Rook",
          "friend":{"target":"hangar"}}})";
  const std::string loose =
      R"({"id":"intro","title":"Prologue","nodes":[{"id":"n1","text":"Hi"}],
          "edges":[{"id":"e1","source":"n1","target":"n1"}]})";
  const std::string script =
      R"({"id":"pilot","doc":{"content":[{"type":"action","attrs":{"id":"z"},
          "content":[{"type":"text","text":"Go"}]}]}})";
  const std::vector<Fault> faults = {
      {"deleting old search rows", "BEFORE DELETE ON search_rows", "entities/character/ad/ada.json",
       ada},
      {"deleting old references", "BEFORE DELETE ON refs", "entities/character/ad/ada.json", ada},
      {"writing the entity", "BEFORE INSERT ON entities", "entities/character/ad/ada.json", ada},
      {"writing a search row", "AFTER INSERT ON search_rows", "entities/character/ad/ada.json",
       ada},
      {"writing a reference", "AFTER INSERT ON refs", "entities/character/ad/ada.json", ada},
      {"recording the file", "BEFORE INSERT ON files", "entities/character/ad/ada.json", ada},
      {"carrying a scene title", "BEFORE UPDATE ON documents", "graphs/intro/loose.json", loose},
      {"carrying a speaker label", "BEFORE UPDATE ON refs", "graphs/intro/loose.json", loose},
      {"writing an edge", "AFTER INSERT ON edges", "graphs/intro/loose.json", loose},
      {"writing a script line", "AFTER INSERT ON search_rows", "scripts/pilot.script.json", script},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    Workspace w;
    const std::string before = w.dump();
    w.change(f.path, f.content);
    // For "BEFORE DELETE ON refs" this makes "CREATE TEMP TRIGGER fault BEFORE DELETE ON refs
    // BEGIN SELECT RAISE(ABORT, 'injected fault'); END". In SQLite, ABORT undoes only the
    // statement that failed and leaves the transaction open, so the rows written by earlier
    // statements go away only if the update itself rolls back.
    ASSERT_TRUE(w.db().exec((std::string("CREATE TEMP TRIGGER fault ") + f.trigger +
                             " BEGIN SELECT RAISE(ABORT, 'injected fault'); END")
                                .c_str()));
    auto failed = update_file_locked(w.db(), w.project(), f.path);
    ASSERT_FALSE(failed.has_value());
    // The message is the general one meant for the user; the database's own text is found in the
    // `cause` detail, which shows that the injected fault and not some other error stopped the
    // update.
    EXPECT_EQ(failed.error().message(),
              "StorLoom could not read its own index for this project. Restarting StorLoom "
              "rebuilds it.");
    EXPECT_NE(failed.error().detail("cause").get<std::string>().find("injected fault"),
              std::string::npos);
    // Back in autocommit mode means that no transaction was left open, which would otherwise hold
    // the half-done update and get in the way of the next one.
    EXPECT_TRUE(w.db().autocommit());
    EXPECT_EQ(w.dump(), before);

    ASSERT_TRUE(w.db().exec("DROP TRIGGER fault"));
    // The new content is still in the folder from before the failure, so the same call with
    // nothing else changed must now bring it in.
    ASSERT_TRUE(update_file_locked(w.db(), w.project(), f.path).has_value());
    EXPECT_EQ(w.dump(), w.fresh_dump());
  }
}

TEST_F(IngestTest, AFailureWhileForgettingKeepsTheRows) {
  Workspace w;
  const std::string before = w.dump();
  w.change("entities/character/ad/ada.json", std::nullopt);
  // The fault hits the delete from `files`, so any other rows of the entity that were already
  // deleted must come back with the rollback.
  ASSERT_TRUE(
      w.db().exec("CREATE TEMP TRIGGER fault BEFORE DELETE ON files "
                  "BEGIN SELECT RAISE(ABORT, 'injected fault'); END"));
  auto failed = forget_file_locked(w.db(), w.project(), "entities/character/ad/ada.json");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::kInternal);
  EXPECT_EQ(w.dump(), before);
}

TEST_F(IngestTest, AnUnreadableFileKeepsItsRowsAndItsRecordedRevision) {
  Workspace w;
  const std::string before = w.dump();
  // Written before the file is made unreadable, so the folder holds content the index does not
  // know, and kept rows can be told from rows read anew.
  w.change("entities/character/ad/ada.json", R"({"id":"ada","template":"character"})");
  UnreadableFile ops("ada.json");
  fs::ScopedFileOps installed(ops);
  auto done = update_file_locked(w.db(), w.project(), "entities/character/ad/ada.json");
  // A file that cannot be read is not an error of the update: the call succeeds and leaves the
  // rows it has.
  ASSERT_TRUE(done.has_value());
  // Only its holders row changes: it is marked as not read, so that a catch-up reads it again.
  std::string expected = before;
  const std::string holder = "entities/character/ad/ada.json | entity | ada | 1 | ";
  // The newline in the search text pins the match to a last column of exactly 1. The replacement
  // covers the prefix and that one digit, so the newline stays and the line ends in 0.
  const std::size_t at = expected.find(holder + "1\n");
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, holder.size() + 1, holder + "0");
  EXPECT_EQ(w.dump(), expected);
}

// A batch rolls a failing file back to its own savepoint and goes on with the others; the file
// gets no files row, so the next pass tries it again.
TEST_F(IngestTest, ABatchSkipsPastAFileThatFails) {
  Workspace w;
  TempDir dir;
  Database db = fresh_index(dir.path());
  // The WHEN clause limits the fault to one entity, so the batch has good files to go on with
  // around it.
  ASSERT_TRUE(
      db.exec("CREATE TEMP TRIGGER fault BEFORE INSERT ON entities WHEN NEW.id = 'bob' "
              "BEGIN SELECT RAISE(ABORT, 'injected fault'); END"));
  UnreadableFile ops("hangar.json");
  fs::ScopedFileOps installed(ops);
  BatchCounts counts;
  const std::vector<std::string> files = project_files(w.project());
  ASSERT_TRUE(
      ingest_batch_locked(db, w.project(), files, {.check_known = true}, counts).has_value());
  // The two are `bob.json`, refused by the trigger, and `hangar.json`, which cannot be read.
  // Neither counts as removed, since both are still in the folder.
  EXPECT_EQ(counts.failed, 2u);
  EXPECT_EQ(counts.removed, 0u);
  EXPECT_EQ(counts.read, 12u);

  // With both files deleted, a fresh read has no rows for them. The batch's index can only match
  // it if the failing files left nothing behind, not even a part of their rows.
  w.change("entities/character/bo/bob.json", std::nullopt);
  w.change("entities/location/ha/hangar.json", std::nullopt);
  EXPECT_EQ(dump_index(db, true), w.fresh_dump());
}

// A failure after a file whose rows are kept reads the chunk again: the kept file's warning is
// still given once, and the failing file's once.
TEST_F(IngestTest, ABatchReadAgainAfterAFailureWarnsOncePerFile) {
  Workspace w;
  TempDir dir;
  Database db = fresh_index(dir.path());
  // Fails the script's document, while the unreadable `hangar.json` gives its warning without any
  // database fault. This puts one file of each kind in the same batch.
  ASSERT_TRUE(
      db.exec("CREATE TEMP TRIGGER fault BEFORE INSERT ON documents WHEN NEW.kind = 'script' "
              "BEGIN SELECT RAISE(ABORT, 'injected fault'); END"));
  UnreadableFile ops("hangar.json");
  fs::ScopedFileOps installed(ops);
  storloom::testing::LogCapture log;
  BatchCounts counts;
  const std::vector<std::string> files = project_files(w.project());
  ASSERT_TRUE(
      ingest_batch_locked(db, w.project(), files, {.check_known = true}, counts).has_value());
  EXPECT_EQ(counts.failed, 2u);
  std::vector<std::string> warnings;
  for (const std::string& line : log.lines()) {
    // Other log lines may come from the batch as well, so only warnings are counted.
    if (line.find("[warning]") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 2u);
  // The order is checked along with the wording: the unreadable entity comes first with "could not
  // read", then the script whose rows were refused with "could not index".
  EXPECT_NE(warnings[0].find("could not read entities/location/ha/hangar.json into the index"),
            std::string::npos);
  EXPECT_NE(warnings[1].find("could not index scripts/pilot.script.json"), std::string::npos);

  w.change("entities/location/ha/hangar.json", std::nullopt);
  w.change("scripts/pilot.script.json", std::nullopt);
  EXPECT_EQ(dump_index(db, true), w.fresh_dump());
}

// Other writers may have read a file since the rows were cleared; reading it again as known
// replaces its rows instead of doubling them.
TEST_F(IngestTest, ReadingKnownFilesAgainReplacesTheirRows) {
  for (bool check_known : {true, false}) {
    SCOPED_TRACE(check_known);
    Workspace w;
    // The index already holds every file in the list, so rows added a second time would make the
    // later dump differ from this one.
    const std::string once = w.dump();
    BatchCounts counts;
    const std::vector<std::string> files = project_files(w.project());
    ASSERT_TRUE(
        ingest_batch_locked(w.db(), w.project(), files, {.check_known = check_known}, counts));
    EXPECT_EQ(w.dump(), once);
  }
}

// What ingest_file() answers for one path in an empty index, and whether the path has a row in
// `files` afterwards. The two are independent: a missing entity and one with invalid JSON are both
// kCleared, but only the one that exists gets a row.
struct OutcomeCase {
  const char* name;
  std::string path;
  std::optional<std::string> content;  // none: no file there
  IngestOutcome outcome;
  bool files_row;
  bool link_outside = false;  // the path is a symbolic link to a file outside the project
};

TEST_F(IngestTest, OutcomeByPath) {
  const std::vector<OutcomeCase> cases = {
      {"manifest", "project.storloom.json", "{}", IngestOutcome::kSkipped, false},
      {"naming rules", "naming.storloom.json", "{}", IngestOutcome::kSkipped, false},
      {"one-file flow", "graphs/solo.graph.json", "{}", IngestOutcome::kSkipped, false},
      {"recording list", "audio/x.json", "{}", IngestOutcome::kSkipped, false},
      {"template", "templates/item.json", "{}", IngestOutcome::kIndexed, true},
      {"locale file", "loc/de/pilot.json", "{}", IngestOutcome::kIndexed, true},
      {"page order", "entities/item/index.json", "[]", IngestOutcome::kIndexed, true},
      {"missing entity", "entities/item/ke/key.json", std::nullopt, IngestOutcome::kCleared, false},
      {"invalid entity", "entities/item/ke/key.json", "{", IngestOutcome::kCleared, true},
      {"entity that is not an object", "entities/item/ke/key.json", "[]", IngestOutcome::kIndexed,
       true},
      {"link out of the project", "scripts/out.script.json", std::nullopt, IngestOutcome::kKept,
       false, true},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.content) dir.write("p/" + c.path, *c.content);
    // Needed where a case writes no content, as the project folder would not exist then. The
    // project is the subfolder `p`, which leaves room beside it for a file outside the project.
    stdfs::create_directories(dir.path() / "p");
    if (c.link_outside) {
      stdfs::create_directories((dir.path() / "p" / c.path).parent_path());
      stdfs::create_symlink(dir.write("outside.json", "{}"), dir.path() / "p" / c.path);
    }
    Database db = fresh_index(dir.path());
    // ingest_file() works inside a transaction its caller has opened. Nothing is committed here;
    // the query below sees the rows because it runs on the same connection.
    auto tx = Transaction::begin(db);
    auto outcome = ingest_file(*tx, dir.path() / "p", c.path, false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_text();
    EXPECT_EQ(*outcome, c.outcome);
    // Two layers to tell apart: the outer has_value() says that the query ran, the inner one that
    // a row was found.
    auto revision = query_one_text(db, "SELECT revision FROM files WHERE path = ?1", c.path);
    ASSERT_TRUE(revision.has_value());
    EXPECT_EQ(revision->has_value(), c.files_row);
    if (*revision) {
      // A recorded revision must be that of the file as it is on disk now, also for the entity
      // with invalid JSON.
      EXPECT_EQ(**revision, *fs::revision_of(dir.path() / "p" / c.path));
    }
  }
}

}  // namespace
}  // namespace storloom::index::ingest
