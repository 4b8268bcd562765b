/*
 * Drives scene writes and reads through the core's calls and compares three views of the result:
 * the reply, the files on disk and the rows of the files table. A test usually lays out starting
 * files straight on disk, calls the write, then reads the scene back and expects what was stored.
 * Replies go through core_.ok where success is expected and core_.error where a refusal is.
 * Refusal tests also take core_.files() before the call and compare it afterwards, so a write that
 * fails halfway would show.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fs/canonical_json.h"
#include "save_fixture.h"

namespace storloom::testing {
namespace {

namespace stdfs = std::filesystem;
using json::Value;

Value loose_unit(const char* graph) { return Value{{"graph", graph}, {"kind", "graph-loose"}}; }

Value dir_file(const std::string& relative, Value value) {
  return Value{{"relative", relative}, {"value", std::move(value)}};
}

// GoogleTest builds a new fixture object for each test, so core_ is never carried from one test to
// the next. SetUp seats the project before the body runs, since the bodies use core_.root()
// straight away.
class Scenes : public ::testing::Test {
 protected:
  void SetUp() override { core_.seat_project(); }

  SaveFixture core_;
};

TEST_F(Scenes, WriteThenReadGiveTheSameRevisionAndTheOldFilesGo) {
  // The three old files separate the cleanup cases: a stale sequence, a file that is no scene file
  // at all, and a file one folder deeper.
  stdfs::create_directories(core_.root() / "graphs/harbor/drafts");
  std::ofstream(core_.root() / "graphs/harbor/seq-old.json") << "{}";
  std::ofstream(core_.root() / "graphs/harbor/drafts/keep.json") << "{}";
  std::ofstream(core_.root() / "graphs/harbor/notes.txt") << "scratch";

  // The second entry is a two-element array of path and value instead of an object with named
  // keys. The write accepts both forms, and the read below gives both back as objects.
  Value receipt = core_.ok(
      core_.call("storloom_write_scene",
                 {{"id", "harbor"},
                  {"files",
                   {dir_file("graphs/harbor/loose.json", {{"title", "Harbor"}}),
                    Value::array({"graphs/harbor/seq-a.json", {{"cards", Value::array()}}})}}}));
  EXPECT_EQ(receipt["units"],
            Value::array({loose_unit("harbor"),
                          {{"graph", "harbor"}, {"kind", "graph-sequence"}, {"sequence", "a"}}}));
  Value read = core_.ok(core_.call("storloom_read_scene", {{"id", "harbor"}}));
  EXPECT_EQ(read["revision"], receipt["revision"]);
  EXPECT_EQ(read["files"],
            Value::array({dir_file("graphs/harbor/loose.json", {{"title", "Harbor"}}),
                          dir_file("graphs/harbor/seq-a.json", {{"cards", Value::array()}})}));
  // A write replaces the files directly inside the scene folder, so seq-old.json and even
  // notes.txt go because the call did not list them. The drafts subfolder is left alone, yet its
  // file gets no row in the table query below.
  EXPECT_FALSE(stdfs::exists(core_.root() / "graphs/harbor/seq-old.json"));
  EXPECT_FALSE(stdfs::exists(core_.root() / "graphs/harbor/notes.txt"));
  EXPECT_TRUE(stdfs::exists(core_.root() / "graphs/harbor/drafts/keep.json"));
  EXPECT_EQ(core_.column("SELECT path FROM files WHERE path LIKE 'graphs/%' ORDER BY path"),
            (std::vector<std::string>{"graphs/harbor/loose.json", "graphs/harbor/seq-a.json"}));

  // The expected revision does not match the stored one, so nothing may be written. The conflict
  // reply carries the current revision, equal to the one in the first receipt.
  const auto before = core_.files();
  Value stale = core_.error(
      core_.call("storloom_write_scene", {{"id", "harbor"},
                                          {"files", {dir_file("graphs/harbor/loose.json", "lost")}},
                                          {"expectedRevision", "loose.json=1:1"}}));
  EXPECT_EQ(stale["reason"], "conflict");
  EXPECT_EQ(stale["actual"], receipt["revision"]);
  EXPECT_EQ(core_.files(), before);
}

// Backslashes are turned into slashes before paths are compared, so the first and third entries
// name the same file. The later one wins, and the title read back is "Harbor, again".
TEST_F(Scenes, FilesNamedWithBackslashesAreKeptUnderTheirOwnPaths) {
  Value receipt = core_.ok(
      core_.call("storloom_write_scene",
                 {{"id", "harbor"},
                  {"files",
                   {dir_file("graphs\\harbor\\loose.json", {{"title", "Harbor"}}),
                    dir_file("graphs/harbor\\seq-a.json", Value::object()),
                    dir_file("graphs/harbor/loose.json", {{"title", "Harbor, again"}})}}}));
  Value read = core_.ok(core_.call("storloom_read_scene", {{"id", "harbor"}}));
  EXPECT_EQ(read["files"],
            Value::array({dir_file("graphs/harbor/loose.json", {{"title", "Harbor, again"}}),
                          dir_file("graphs/harbor/seq-a.json", Value::object())}));
  EXPECT_EQ(read["revision"], receipt["revision"]);
  // Units are counted per entry sent, not per file stored: three entries give three units although
  // two files remain.
  EXPECT_EQ(receipt["units"].size(), 3u);
  EXPECT_EQ(core_.column("SELECT path FROM files WHERE path LIKE 'graphs%' ORDER BY path"),
            (std::vector<std::string>{"graphs/harbor/loose.json", "graphs/harbor/seq-a.json"}));
}

TEST_F(Scenes, FilesThatAreNotThisScenesRefuseTheWholeWrite) {
  stdfs::create_directories(core_.root() / "graphs/harbor");
  std::ofstream(core_.root() / "graphs/harbor/loose.json") << "{}";
  const auto before = core_.files();
  // Each path breaks the rule in its own way: another scene's folder, a place outside graphs, an
  // unknown file name, a sequence without a name, a nested file, the single-file form, and a climb
  // out through "..".
  for (const char* relative :
       {"graphs/other/loose.json", "scripts/harbor.script.json", "graphs/harbor/notes.json",
        "graphs/harbor/seq-.json", "graphs/harbor/seq-a/b.json", "graphs/harbor.graph.json",
        "graphs/harbor/../other/loose.json"}) {
    // A valid file comes first in every request, so an implementation that stored entries as it
    // met them would leave seq-ok.json behind and fail the final comparison.
    Value refused = core_.error(
        core_.call("storloom_write_scene",
                   {{"id", "harbor"},
                    {"files", {dir_file("graphs/harbor/seq-ok.json", 1), dir_file(relative, 2)}}}));
    EXPECT_EQ(refused["message"], "StorLoom does not know how to store one of those files.")
        << relative;
    EXPECT_EQ(refused["issues"], Value::array({{{"code", "invalid"},
                                                {"message", "not a file of a scene directory"},
                                                {"path", Value::array({"files"})}}}));
  }
  EXPECT_EQ(core_.files(), before);
}

TEST_F(Scenes, AOneFileFlowStaysOneFileUntilItAlsoHasAFolder) {
  stdfs::create_directories(core_.root() / "graphs");
  std::ofstream(core_.root() / "graphs/harbor.graph.json") << "{\"id\": \"harbor\"}";
  const auto before = core_.files();
  // With harbor.graph.json present and no harbor folder, both write and read answer not-found, and
  // the existing file stays untouched.
  Value refused = core_.error(
      core_.call("storloom_write_scene",
                 {{"id", "harbor"}, {"files", {dir_file("graphs/harbor/loose.json", 1)}}}));
  EXPECT_EQ(refused, (Value{{"message", "That scene is stored as a single file in this project."},
                            {"reason", "not-found"},
                            {"subject", {{"id", "harbor"}, {"kind", "document"}}}}));
  EXPECT_EQ(core_.files(), before);
  EXPECT_EQ(core_.error(core_.call("storloom_read_scene", {{"id", "harbor"}}))["reason"],
            "not-found");

  // An empty folder is enough to change the answer. The same write now succeeds and removes the
  // single file, so the scene is not left stored in two forms.
  stdfs::create_directories(core_.root() / "graphs/harbor");
  core_.ok(core_.call("storloom_write_scene",
                      {{"id", "harbor"}, {"files", {dir_file("graphs/harbor/loose.json", 1)}}}));
  EXPECT_FALSE(stdfs::exists(core_.root() / "graphs/harbor.graph.json"));
  EXPECT_EQ(core_.ok(core_.call("storloom_read_scene", {{"id", "harbor"}}))["files"],
            Value::array({dir_file("graphs/harbor/loose.json", 1)}));
}

TEST_F(Scenes, AnEmptyWriteLeavesAnEmptyFolder) {
  // No folder for "fresh" exists beforehand. The write creates it even with nothing to put inside,
  // and the read then succeeds instead of answering not-found.
  Value receipt =
      core_.ok(core_.call("storloom_write_scene", {{"id", "fresh"}, {"files", Value::array()}}));
  EXPECT_EQ(receipt["revision"], "");
  EXPECT_EQ(receipt["units"], Value::array());
  EXPECT_TRUE(stdfs::is_directory(core_.root() / "graphs/fresh"));
  EXPECT_EQ(core_.ok(core_.call("storloom_read_scene", {{"id", "fresh"}})),
            (Value{{"files", Value::array()}, {"revision", ""}}));
}

}  // namespace
}  // namespace storloom::testing
