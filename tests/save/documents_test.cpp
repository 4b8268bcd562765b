/*
 * Drives the save and load commands for documents and compares their answers with the files on
 * disk and the index. A save returns a revision; a later save may name the one it expects, and a
 * mismatch is answered as a conflict with the file left alone. On that rest the tests for refused
 * input, for which file a load picks when several hold one id, and for two saves racing from one
 * revision. Some files are changed behind the commands, to act out changes from outside.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "fs/canonical_json.h"
#include "fs/file_ops.h"
#include "index/index_ops.h"
#include "save_fixture.h"
#include "support/index_dump.h"

namespace storloom::testing {
namespace {

namespace stdfs = std::filesystem;
using json::Value;

struct Kind {
  const char* kind;
  const char* path;
  Value unit;
};

// The graph's unit says "graph-loose" where the document says "graph", so the unit is written out
// in each row instead of being built from kind.
const Kind kKinds[] = {
    {"script", "scripts/intro.script.json", {{"kind", "script"}, {"script", "intro"}}},
    {"graph", "graphs/map.graph.json", {{"graph", "map"}, {"kind", "graph-loose"}}},
};

// Scripts are "intro", flows "map": an index row of one never stands in for the other.
Value document(const char* kind, Value body) {
  const char* id = std::string_view(kind) == "graph" ? "map" : "intro";
  return Value{{"body", std::move(body)}, {"id", id}, {"kind", kind}};
}

class Documents : public ::testing::Test {
 protected:
  void SetUp() override { core_.seat_project(); }
  SaveFixture core_;
};

TEST_F(Documents, SaveLoadAndConflictForEachOneFileKind) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.kind);
    Value first =
        core_.ok(core_.call("storloom_save_doc", {{"document", document(k.kind, "one")}}));
    EXPECT_EQ(first["units"], Value::array({k.unit}));
    EXPECT_EQ(first["revision"], token_of(core_.root() / k.path));
    EXPECT_EQ(TempDir::read(core_.root() / k.path), fs::to_pretty_json(document(k.kind, "one")));

    Value loaded = core_.ok(core_.call("storloom_load_doc", {{"id", document(k.kind, "")["id"]}}));
    EXPECT_EQ(loaded, (Value{{"revision", first["revision"]}, {"value", document(k.kind, "one")}}));

    Value second =
        core_.ok(core_.call("storloom_save_doc", {{"document", document(k.kind, "two, longer")},
                                                  {"expectedRevision", first["revision"]}}));
    // Read after the second save, so the comparison at the end shows that the refused save left
    // the file alone.
    const std::string kept = TempDir::read(core_.root() / k.path);
    Value stale =
        core_.error(core_.call("storloom_save_doc", {{"document", document(k.kind, "lost")},
                                                     {"expectedRevision", first["revision"]}}));
    EXPECT_EQ(stale["reason"], "conflict");
    EXPECT_EQ(stale["expected"], first["revision"]);
    EXPECT_EQ(stale["actual"], second["revision"]);
    EXPECT_EQ(TempDir::read(core_.root() / k.path), kept);
  }
}

TEST_F(Documents, AScriptIsIndexedAndAOneFileFlowIsNot) {
  core_.ok(core_.call("storloom_save_doc", {{"document", document("script", "x")}}));
  core_.ok(
      core_.call("storloom_save_doc", {{"document", Value{{"id", "map"}, {"kind", "graph"}}}}));
  EXPECT_EQ(core_.column("SELECT path FROM documents WHERE id = ?1", "intro"),
            std::vector<std::string>{"scripts/intro.script.json"});
  // Searched by path in files, not by id in documents, so a row of either kind of bookkeeping for
  // the flow would be noticed.
  EXPECT_TRUE(core_.column("SELECT path FROM files WHERE path LIKE 'graphs/%'").empty());
}

TEST_F(Documents, BadDocumentsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    Value document;
    const char* message;
  };
  // An array, an absent id and a number all count as having no identifier. The next two have an id
  // unfit for a file name, and the last three have a good id, so it is the kind that gets them
  // refused.
  const Case cases[] = {
      {Value::array({"intro"}), "That document has no identifier."},
      {Value{{"kind", "script"}}, "That document has no identifier."},
      {Value{{"id", 7}, {"kind", "script"}}, "That document has no identifier."},
      {Value{{"id", "../escape"}, {"kind", "script"}},
       "That name has characters StorLoom cannot use in a file name."},
      {Value{{"id", ".hidden"}, {"kind", "graph"}},
       "That name has characters StorLoom cannot use in a file name."},
      {Value{{"id", "intro"}}, "StorLoom does not know how to store that kind of document."},
      {Value{{"id", "intro"}, {"kind", "novel"}},
       "StorLoom does not know how to store that kind of document."},
      {Value{{"id", "intro"}, {"kind", 3}},
       "StorLoom does not know how to store that kind of document."},
  };
  // Taken before the loop and compared after it, so a stray file from any refused case shows up.
  const auto before = core_.files();
  for (const Case& c : cases) {
    Value refused = core_.error(core_.call("storloom_save_doc", {{"document", c.document}}));
    EXPECT_EQ(refused["reason"], "invalid") << c.document;
    EXPECT_EQ(refused["message"], c.message) << c.document;
  }
  EXPECT_EQ(core_.files(), before);
  Value kind = core_.error(core_.call("storloom_save_doc", {{"document", {{"id", "intro"}}}}));
  EXPECT_EQ(kind["issues"], Value::array({{{"code", "invalid"},
                                           {"message", "unknown document kind"},
                                           {"path", Value::array({"kind"})}}}));
}

TEST_F(Documents, LoadingPrefersTheIndexThenTheOneFileFlowThenTheScript) {
  const auto script = Value{{"id", "intro"}, {"kind", "script"}, {"from", "script"}};
  core_.ok(core_.call("storloom_save_doc", {{"document", script}}));
  // A flow file of the same id written behind the index's back.
  const auto flow = Value{{"id", "intro"}, {"kind", "graph"}, {"from", "flow"}};
  stdfs::create_directories(core_.root() / "graphs");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // load.
  std::ofstream(core_.root() / "graphs/intro.graph.json") << fs::to_pretty_json(flow);
  EXPECT_EQ(core_.ok(core_.call("storloom_load_doc", {{"id", "intro"}}))["value"], script);

  stdfs::remove(core_.root() / "scripts/intro.script.json");
  // The index still points at the removed script: its absence is answered, not hidden.
  Value gone = core_.error(core_.call("storloom_load_doc", {{"id", "intro"}}));
  // The flow file with the same id is still there but is not given instead. The subject is the
  // path the index holds, while an id found nowhere, as below, is reported as a document.
  EXPECT_EQ(gone["subject"],
            (Value{{"description", "scripts/intro.script.json"}, {"kind", "other"}}));

  Value missing = core_.error(core_.call("storloom_load_doc", {{"id", "nowhere"}}));
  EXPECT_EQ(missing, (Value{{"message", "That document is not in this project any more."},
                            {"reason", "not-found"},
                            {"subject", {{"id", "nowhere"}, {"kind", "document"}}}}));
  EXPECT_EQ(core_.error(core_.call("storloom_load_doc", {{"id", "a/b"}}))["reason"], "invalid");
}

// Two windows save the same document from the same revision at once: exactly one wins, the
// other is told, and the file holds the winner's bytes whole.
TEST_F(Documents, RacingWritersOneWinsAndNothingIsTorn) {
  // Declared before installed and so destroyed after it, which keeps it alive for as long as it is
  // in use.
  CoarseClockOps coarse;
  fs::ScopedFileOps installed(coarse);
  struct Race {
    std::string a;
    std::string b;
  };
  // With a long and a short body, bytes of one write left inside the other would show. With bodies
  // of equal length, size gives no clue to which version is on disk.
  const Race races[] = {
      {"short", std::string(200000, 'L')},  // different sizes
      {"AAAAAAAA", "BBBBBBBB"},             // equal sizes, within one clock tick
  };
  for (const Race& race : races) {
    // Which save gets there first depends on thread scheduling, so each pair races ten times.
    for (int round = 0; round < 10; ++round) {
      // No expected revision is given, so this replaces the previous round's winner without a
      // conflict.
      Value base =
          core_.ok(core_.call("storloom_save_doc", {{"document", document("script", "base")}}));
      auto first = core_.start("storloom_save_doc", {{"document", document("script", race.a)},
                                                     {"expectedRevision", base["revision"]}});
      auto second = core_.start("storloom_save_doc", {{"document", document("script", race.b)},
                                                      {"expectedRevision", base["revision"]}});
      framework::Response one = first.get();
      framework::Response two = second.get();
      // This has to hold before going on, because the lines below pick winner and loser by which
      // response has a value.
      ASSERT_NE(one.has_value(), two.has_value()) << "round " << round;
      const framework::Response& lost = one.has_value() ? two : one;
      EXPECT_EQ(lost.error()["reason"], "conflict");
      const std::string& winner = one.has_value() ? race.a : race.b;
      Value won = core_.ok(one.has_value() ? one : two);
      EXPECT_EQ(TempDir::read(core_.root() / "scripts/intro.script.json"),
                fs::to_pretty_json(document("script", winner)));
      EXPECT_EQ(lost.error()["actual"], won["revision"]);
      Value loaded = core_.ok(core_.call("storloom_load_doc", {{"id", "intro"}}));
      EXPECT_EQ(loaded["revision"], won["revision"]);
      // The base revision never comes back, however quickly the writes follow each other.
      Value late =
          core_.error(core_.call("storloom_save_doc", {{"document", document("script", "late")},
                                                       {"expectedRevision", base["revision"]}}));
      EXPECT_EQ(late["reason"], "conflict");
    }
  }
}

// An outside copy of a script that keeps its id: the script's own file stays the one loaded and
// saved, live and after a rebuild alike.
TEST_F(Documents, AnOutsideCopyOfAScriptNeverStandsInForIt) {
  // Pinning the wall clock keeps the moment of indexing from making the dumps compared below
  // differ.
  index::testing::FixedClock clock;
  fs::ScopedWallClock pinned{clock};
  core_.ok(core_.call("storloom_save_doc", {{"document", document("script", "one")}}));
  // The copy holds the same id, and its name sorts before intro.script.json, so taking the first
  // file by name would pick the wrong one.
  stdfs::copy_file(core_.root() / "scripts/intro.script.json",
                   core_.root() / "scripts/copy.script.json");
  ASSERT_TRUE(index::ingest::update_file(*core_.index(), core_.root(), "scripts/copy.script.json"));
  // Two rounds are needed: if the first save moved the id over to the copy, the second would start
  // from the wrong file.
  for (const char* body : {"two", "three"}) {
    SCOPED_TRACE(body);
    Value loaded = core_.ok(core_.call("storloom_load_doc", {{"id", "intro"}}));
    Value receipt =
        core_.ok(core_.call("storloom_save_doc", {{"document", document("script", body)},
                                                  {"expectedRevision", loaded["revision"]}}));
    EXPECT_EQ(core_.ok(core_.call("storloom_load_doc", {{"id", "intro"}})),
              (Value{{"revision", receipt["revision"]}, {"value", document("script", body)}}));
  }
  EXPECT_EQ(core_.column("SELECT path FROM documents WHERE id = ?1", "intro"),
            std::vector<std::string>{"scripts/intro.script.json"});
  // An index updated change by change has to equal one built afresh from the same folder.
  EXPECT_EQ(index::testing::dump_index(*core_.index(), true),
            index::testing::fresh_dump(core_.root(), true));

  // Once the script's own file is gone, the copy is the script.
  stdfs::remove(core_.root() / "scripts/intro.script.json");
  // Updating the path of a removed file takes its entry out. The copy is not passed in again, so
  // the id has to be handed over to it in this call.
  ASSERT_TRUE(
      index::ingest::update_file(*core_.index(), core_.root(), "scripts/intro.script.json"));
  EXPECT_EQ(core_.column("SELECT path FROM documents WHERE id = ?1", "intro"),
            std::vector<std::string>{"scripts/copy.script.json"});
  // The copy was made before "two" and "three" were saved, so it still holds "one".
  EXPECT_EQ(core_.ok(core_.call("storloom_load_doc", {{"id", "intro"}}))["value"],
            document("script", "one"));
  EXPECT_EQ(index::testing::dump_index(*core_.index(), true),
            index::testing::fresh_dump(core_.root(), true));
}

TEST(DocumentsWithoutProject, AnswerUnavailable) {
  // A plain TEST with its own SaveFixture: seat_project is not called, so no project is open.
  SaveFixture core;
  for (const char* command : {"storloom_load_doc", "storloom_save_doc"}) {
    // One set of arguments serves both commands: loading goes by the id, saving by the document.
    Value args = {{"id", "intro"}, {"document", document("script", "x")}};
    Value refused = core.error(core.call(command, args));
    EXPECT_EQ(refused["reason"], "unavailable") << command;
    EXPECT_EQ(refused["subsystem"], "project") << command;
  }
}

}  // namespace
}  // namespace storloom::testing
