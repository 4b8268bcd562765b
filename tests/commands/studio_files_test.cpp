// The studio commands where a harness cannot look closely enough: the exact events of apply and
// its index rows at the answer (no watcher here), a write failing midway, apply racing the saves
// on one file, and the clone dialog's title as the dialogs were asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.h"
#include "fs/canonical_json.h"
#include "fs/file_ops.h"
#include "fs/revision.h"
#include "index/ingest.h"
#include "support/command_fixture.h"
#include "support/file_fakes.h"
#include "support/kill_loop.h"
#include "support/temp_dir.h"

namespace storloom::commands {
namespace {

namespace stdfs = std::filesystem;
using json::Value;
using testing::Call;
using testing::CoreFixture;

// An agreement that names no files. Tests compare the file with this text byte for byte to show
// that the record was not rewritten.
constexpr const char* kRecord =
    "{\n  \"server\": \"s\",\n  \"projectId\": \"p\",\n  \"files\": {}\n}\n";

void put(const stdfs::path& file, std::string_view bytes) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// The hash that a write or remove may carry as ifOid, taken over the file's bytes. The save
// commands guard by fs::revision_of instead.
std::string oid(std::string_view bytes) { return crypto::sha256_hex(bytes).value(); }

// Seats a project and gives it a studio record before each test. The apply helper is for calls
// that must succeed; a test that expects a failure calls core_ directly.
class StudioApply : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = core_.seat_project();
    put(record_path(), kRecord);
  }
  stdfs::path record_path() const { return root_ / ".storloom" / "state" / "studio.json"; }
  Value apply(Value args) {
    return json::parse_strict(core_.call("storloom_studio_apply", std::move(args)).ok()).value();
  }
  // The events' names and payloads, `at` checked to be shared and then left out.
  std::vector<std::pair<std::string, Value>> events() {
    // The value of `at` changes from run to run, so it is taken out before the payloads are
    // compared. Reading the events also takes them from the core, so a second call returns only
    // what was sent since.
    std::vector<std::pair<std::string, Value>> out;
    std::optional<Value> at;
    for (const auto& event : core_.events().take()) {
      Value payload = json::parse_strict(event.payload).value();
      if (at) {
        EXPECT_EQ(payload.at("at"), *at) << "one `at` for both events";
      }
      at = payload.at("at");
      payload.erase("at");
      out.emplace_back(event.name, std::move(payload));
    }
    return out;
  }
  // Gives 1 or 0 rather than a true count: 1 if the path has a row, 0 if it has none or the query
  // fails. The lock is released on return, before the next command needs the index.
  std::int64_t file_rows(std::string_view path) {
    auto db = core_.index()->lock();
    auto rows =
        index::ingest::query_one_text(**db, "SELECT revision FROM files WHERE path = ?1", path);
    return rows && *rows ? 1 : 0;
  }

  CoreFixture core_;
  stdfs::path root_;
};

TEST_F(StudioApply, EventsAndIndexRowsAtTheAnswer) {
  apply({{"write", Value::array()},
         {"remove", Value::array()},
         {"agree", Value::array()},
         {"forget", Value::array()}});
  EXPECT_TRUE(events().empty()) << "four empty lists send nothing";
  EXPECT_EQ(testing::TempDir::read(record_path()), kRecord);

  // A null ifOid says that the file is expected to be absent. It is, so the removal goes ahead
  // with nothing to delete, and the unit's name "gone" comes from the path.
  apply({{"remove", {{{"path", "scripts/gone.script.json"}, {"ifOid", nullptr}}}}});
  const Value gone_unit{{"kind", "script"}, {"script", "gone"}};
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, Value>>{
                          {"storloom://project-changed", {{"units", {gone_unit}}}}}))
      << "removing an absent file changes the project's units but not the index";

  // The file holds only an id, so the template "hero" in the event further down has to come from
  // the path.
  put(root_ / "entities/hero/ab/x.json", R"({"id": "x"})");
  put(root_ / "scripts/b.script.json", "{}");
  // The writes of a and a2 carry no guard and go through. b exists, so its null ifOid does not
  // hold and the write is skipped without failing the call. The removal carries no guard either,
  // so the entity file goes whatever it holds.
  ASSERT_TRUE(core_
                  .call("storloom_studio_apply",
                        {{"write",
                          {{{"path", "scripts/a.script.json"}, {"text", "{}"}},
                           {{"path", "scripts/b.script.json"}, {"text", "[]"}, {"ifOid", nullptr}},
                           {{"path", "naming.storloom.json"}, {"text", "{}"}},
                           {{"path", "scripts/a2.script.json"}, {"text", "{}"}}}},
                         {"remove", {{{"path", "entities/hero/ab/x.json"}}}}})
                  .response->has_value());
  const Value a{{"kind", "script"}, {"script", "a"}};
  const Value a2{{"kind", "script"}, {"script", "a2"}};
  const Value x{{"entity", "x"}, {"kind", "entity"}, {"template", "hero"}};
  // The skipped b is not among the units, and naming.storloom.json was written but has no unit of
  // its own. The index event follows the project event.
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, Value>>{
                          {"storloom://project-changed", {{"units", {a, a2, x}}}},
                          {"storloom://index-updated", Value::object()}}));
  EXPECT_EQ(file_rows("scripts/a.script.json"), 1);
  EXPECT_EQ(file_rows("scripts/a2.script.json"), 1);
  EXPECT_EQ(file_rows("scripts/b.script.json"), 0) << "a skipped write is not indexed";
  EXPECT_EQ(file_rows("entities/hero/ab/x.json"), 0);
  // Removing the file also removes the folders it leaves empty, ab and then hero, but stops at
  // entities.
  EXPECT_FALSE(stdfs::exists(root_ / "entities/hero"));
  EXPECT_TRUE(stdfs::exists(root_ / "entities"));
}

TEST_F(StudioApply, AWriteFailingMidwayKeepsEarlierFilesAndTheRecord) {
  put(root_ / "scripts/b.script.json", "old");
  testing::ScriptedOps ops;
  // Descriptors are reused, so the temporaries are told apart by how many were made.
  ops.fault = [&](Call call, int) {
    return call == Call::kWrite && ops.created.size() > 1
               ? std::make_error_code(std::errc::no_space_on_device)
               : std::error_code();
  };
  // Built from the same error code as the fault, so the whole error object is compared without
  // spelling out its message.
  CommandError expected =
      CommandError::from_io(std::make_error_code(std::errc::no_space_on_device));
  {
    // The scripted operations are in force for this block only; the project and the old b were
    // written before it.
    fs::ScopedFileOps installed(ops);
    Value error = core_
                      .call("storloom_studio_apply",
                            {{"write",
                              {{{"path", "scripts/a.script.json"}, {"text", "{\"a\": 1}"}},
                               {{"path", "scripts/b.script.json"}, {"text", "{\"b\": 1}"}},
                               {{"path", "scripts/c.script.json"}, {"text", "{\"c\": 1}"}}}},
                             {"agree", {{{"path", "scripts/a.script.json"}, {"revision", "r"}}}}})
                      .error();
    EXPECT_EQ(error, std::move(expected).to_value());
  }
  EXPECT_EQ(testing::TempDir::read(root_ / "scripts/a.script.json"), "{\"a\": 1}");
  EXPECT_EQ(testing::TempDir::read(root_ / "scripts/b.script.json"), "old");
  // The first failure ends the call, so c is never begun.
  EXPECT_FALSE(stdfs::exists(root_ / "scripts/c.script.json"));
  // The call asked for an agreement on a, and a was written, yet the record is unchanged: a failed
  // write keeps the agreements from being recorded.
  EXPECT_EQ(testing::TempDir::read(record_path()), kRecord);
  // No event is sent either, although a has changed on disk.
  EXPECT_TRUE(core_.events().take().empty());
}

// Apply and a save each guard by what they read before; with the write lock, exactly one of them
// changes the file, and it holds that one's bytes.
TEST_F(StudioApply, RacingASaveExactlyOneWins) {
  struct Target {
    const char* command;
    const char* key;
    std::string path;
    Value value;
  };
  // Both save commands take part, each with the path its own document is stored under, so that
  // save and apply meet on one file.
  const std::vector<Target> targets{
      {"storloom_save_doc", "document", "scripts/race.script.json",
       Value{{"id", "race"}, {"kind", "script"}}},
      {"storloom_save_entity", "entity", "entities/character/ra/race.json",
       Value{{"id", "race"}, {"template", "character"}}}};
  for (const Target& target : targets) {
    put(root_ / target.path, fs::to_pretty_json(target.value));
    for (int round = 0; round < testing::kill_rounds(); ++round) {
      const stdfs::path file = root_ / target.path;
      // Both guards are read before either command starts and describe the same bytes, so
      // whichever command comes second finds its guard out of date.
      const std::string before = testing::TempDir::read(file);
      const std::string revision = fs::revision_of(file).value();
      Value saved = target.value;
      // The text grows with the round, "s" and then "ss", so the winner always changes the file.
      // If it wrote the same bytes again, the loser's guard would still hold and both would
      // succeed.
      saved["n"] = std::string(static_cast<std::size_t>(round + 1), 's');
      const std::string text =
          "{\"n\": \"" + std::string(static_cast<std::size_t>(round + 40), 'a') + "\"}";

      // start leaves the save running while this thread calls apply; the get below waits for its
      // answer, so the file is read only after both have finished.
      auto [handled, save] =
          core_.start(target.command, {{target.key, saved}, {"expectedRevision", revision}});
      ASSERT_TRUE(handled);
      Value applied =
          apply({{"write", {{{"path", target.path}, {"text", text}, {"ifOid", oid(before)}}}}});
      framework::Response answer = save.get();

      const bool apply_won = applied.at("written") == 1;
      const bool save_won = answer.has_value();
      // Unequal flags mean one winner; both winning and neither winning fail here alike.
      EXPECT_NE(apply_won, save_won) << target.command << " round " << round;
      if (!save_won) {
        EXPECT_EQ(answer.error().at("reason"), "conflict");
      }
      if (!apply_won) {
        // The loser reports in its own way: apply succeeds and lists the path as skipped, while a
        // save fails with a conflict.
        EXPECT_EQ(applied.at("skipped"), Value::array({target.path}));
      }
      EXPECT_EQ(testing::TempDir::read(file), apply_won ? text : fs::to_pretty_json(saved))
          << target.command << " round " << round;
    }
  }
}

TEST(StudioClone, TheDialogTitleNamesTheManifest) {
  CoreFixture core;
  // The answer is ignored because only the title counts here, and that is recorded when the dialog
  // is asked for a folder.
  const auto clone = [&](Value files) {
    core.call("storloom_studio_clone", {{"server", "s"},
                                        {"projectId", "p"},
                                        {"files", std::move(files)},
                                        {"agree", Value::array()}});
  };
  const auto manifest = [](const char* text) {
    return Value{{"path", "project.storloom.json"}, {"text", text}};
  };
  // Of two manifests the first gives the name, so the title says Saga. With no manifest, a name
  // that is a number, or text lacking its closing brace, the name is empty and the title ends in a
  // space.
  clone(Value::array({manifest(R"({"name": "Saga"})"), manifest(R"({"name": "Later"})")}));
  clone(Value::array());
  clone(Value::array({manifest(R"({"name": 7})")}));
  clone(Value::array({manifest(R"({"name": "x")")}));
  std::vector<std::string> titles;
  for (const auto& request : core.dialogs().folder_requests()) titles.push_back(request.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Choose where to put Saga", "Choose where to put ",
                                              "Choose where to put ", "Choose where to put "}));
}

// A chosen folder whose only entry is a link named .storloom counts as empty; the clone writes the
// project file into the folder and then fails at the agreement with the writer's failure, and
// nothing appears where the link points.
TEST(StudioClone, ALinkInTheChosenFolderIsNeverWrittenThrough) {
  testing::TempDir dir;
  const stdfs::path chosen = dir.path() / "chosen";
  const stdfs::path outside = dir.path() / "outside";
  stdfs::create_directories(chosen);
  stdfs::create_directories(outside);
  stdfs::create_directory_symlink(outside, chosen / ".storloom");
  CoreFixture core;
  // Queued before the call, so that the dialog answers with the folder holding the link.
  core.dialogs().add_folder_answer(chosen);
  Value error = core.call("storloom_studio_clone",
                          {{"server", "s"},
                           {"projectId", "p"},
                           {"files", {{{"path", "scripts/a.script.json"}, {"text", "{}"}}}},
                           {"agree", {{{"path", "scripts/a.script.json"}, {"revision", "r"}}}}})
                    .error();
  // The expected code is the one for symbolic links, so the call must fail on meeting the link and
  // not for some other reason.
  EXPECT_EQ(error,
            CommandError::from_io(std::make_error_code(std::errc::too_many_symbolic_link_levels))
                .to_value());
  EXPECT_TRUE(stdfs::is_empty(outside)) << "the agreement went through the link";
  // The project's files are written before the agreement, so this one stays in place after the
  // failure.
  EXPECT_EQ(testing::TempDir::read(chosen / "scripts/a.script.json"), "{}");
}

}  // namespace
}  // namespace storloom::commands
