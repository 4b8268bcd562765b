// The index thread's pass over a project that changed while it was closed and changes again while
// the pass walks it: the index it leaves against a fresh read of the same folder, and what the
// window hears.
#include "state/index_pass.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "index/index_ops.h"
#include "index/open_index.h"
#include "index/project_index.h"
#include "index/reconcile.h"
#include "state/project_session.h"
#include "support/command_fixture.h"
#include "support/file_fakes.h"
#include "support/index_dump.h"
#include "support/index_faults.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace storloom::state {
namespace {

namespace stdfs = std::filesystem;
using json::Value;
using namespace storloom::index::testing;

// A copy of the index tests' fixture project whose index was read in full and closed; then, while
// closed, a scene was retitled and an entity added.
class IndexPass : public ::testing::Test {
 protected:
  IndexPass() {
    stdfs::copy(fixture_project(), root(), stdfs::copy_options::recursive);
    EXPECT_TRUE(index::ingest::reconcile(*open(), root()).has_value());
    const stdfs::path scene = root() / "graphs/intro/loose.json";
    std::string text = testing::TempDir::read(scene);
    const std::string title = R"("title": "Intro")";
    const auto at = text.find(title);
    EXPECT_NE(at, std::string::npos);
    text.replace(at, title.size(), R"("title": "Opening")");
    write("graphs/intro/loose.json", text);
    write("entities/location/ru/runway.json", R"({"id":"runway","template":"location"})");
  }

  stdfs::path root() { return core_.base() / "project"; }
  void write(const std::string& relative, const std::string& text) {
    stdfs::create_directories((root() / relative).parent_path());
    std::ofstream(root() / relative, std::ios::binary) << text;
  }
  std::shared_ptr<index::ProjectIndex> open(const index::OpenSettings& settings = {}) {
    auto db = index::open_index(root(), settings);
    EXPECT_TRUE(db.has_value());
    return std::make_shared<index::ProjectIndex>(std::move(*db));
  }
  // The payloads of the events the window heard.
  std::vector<Value> index_updates() {
    std::vector<Value> payloads;
    for (const auto& event : core_.events().events()) {
      EXPECT_EQ(event.name, "storloom://index-updated");
      payloads.push_back(json::parse_strict(event.payload).value());
    }
    return payloads;
  }

  testing::CoreFixture core_;
  FixedClock clock_;
  fs::ScopedWallClock pinned_{clock_};
};

// A folder removed while the reopen walks the project is gone: the one pass still takes in what
// changed while the project was closed.
TEST_F(IndexPass, AFolderThatVanishesDuringTheWalkEndsNoPass) {
  testing::ScriptedOps ops;
  ops.before_open_folder = [&](const stdfs::path& folder) {
    if (folder == root() / "entities/character") stdfs::remove_all(folder);
    return std::error_code();
  };
  auto index = open();
  {
    fs::ScopedFileOps installed(ops);
    run_index_pass(core_.app(), root(), *index, {.attempts = 1});
  }
  EXPECT_FALSE(stdfs::exists(root() / "entities/character"));
  EXPECT_EQ(dump_index(*index, true), fresh_pass_dump(root(), true));
  const std::vector<Value> updates = index_updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_FALSE(updates[0].contains("error"));
}

// A pass that fails is run again: one that then succeeds leaves the index a fresh read gives and
// tells the window as a pass does; one that keeps failing stops after its attempts and the
// window hears the failure.
TEST_F(IndexPass, AFailingPassIsRunAgainAndAFailureThatStaysReachesTheWindow) {
  struct Case {
    const char* name;
    int failures;
  };
  for (const Case c : {Case{"once", 1}, Case{"always", kIndexPassAttempts}}) {
    SCOPED_TRACE(c.name);
    const std::string id = c.name;
    write("entities/location/" + id.substr(0, 2) + "/" + id + ".json",
          R"({"id":")" + id + R"(","template":"location"})");
    int opened = 0;
    testing::ScriptedOps ops;
    ops.before_open_folder = [&](const stdfs::path& folder) {
      if (folder != root() / "graphs" || ++opened > c.failures) return std::error_code();
      return std::make_error_code(std::errc::io_error);
    };
    auto index = open();
    {
      fs::ScopedFileOps installed(ops);
      run_index_pass(core_.app(), root(), *index, timing_divided_by(500).attempts);
    }
    const std::vector<Value> updates = index_updates();
    ASSERT_EQ(updates.size(), 1u);
    if (c.failures < kIndexPassAttempts) {
      EXPECT_EQ(opened, c.failures + 1);
      EXPECT_FALSE(updates[0].contains("error"));
      EXPECT_EQ(dump_index(*index, true), fresh_pass_dump(root(), true));
    } else {
      EXPECT_EQ(opened, kIndexPassAttempts);
      ASSERT_TRUE(updates[0].contains("error"));
      EXPECT_EQ(updates[0]["error"], (Value{{"reason", "internal"},
                                            {"message", "StorLoom could not read that file."},
                                            {"cause", "Input/output error"}}));
      EXPECT_NE(dump_index(*index, true), fresh_pass_dump(root(), true));
    }
    (void)core_.events().take();
  }
}

// A failure of the database while the pass reads a file (another connection holds its write
// lock; it has no room left) is the pass's, not the file's: the pass is run again, and once the
// database takes writes again it leaves the index a fresh read gives; while the failure stays,
// the window hears it. No file is logged as one that could not be read.
TEST_F(IndexPass, ADatabaseFailureWhileAFileIsReadIsThePassFailure) {
  using Kind = DatabaseFault::Kind;
  struct Case {
    const char* name;
    Kind kind;
    bool lasts;  // through every attempt
  };
  for (const Case c :
       {Case{"locked-once", Kind::kLocked, false}, Case{"locked-lasts", Kind::kLocked, true},
        Case{"full-once", Kind::kFull, false}, Case{"full-lasts", Kind::kFull, true}}) {
    SCOPED_TRACE(c.name);
    const std::string id = c.name;
    write("entities/location/" + id.substr(0, 2) + "/" + id + ".json",
          R"({"id":")" + id + R"(","template":"location","properties":{"notes":")" + many_words() +
              R"("}})");
    const Timing quick = timing_divided_by(500);
    auto index = open(quick.open);
    DatabaseFault fault(c.kind, *index, root());
    fault.set(true);
    int chunks = 0;
    index::ingest::set_before_chunk([&](const index::ProjectIndex&) {
      if (++chunks == 2 && !c.lasts) fault.set(false);
    });
    testing::LogCapture log;
    run_index_pass(core_.app(), root(), *index, quick.attempts);
    index::ingest::set_before_chunk(nullptr);
    fault.set(false);

    for (const std::string& line : log.lines()) {
      EXPECT_EQ(line.find("could not index"), std::string::npos) << line;
      EXPECT_EQ(line.find("could not be read into the index"), std::string::npos) << line;
    }
    const std::vector<Value> updates = index_updates();
    ASSERT_EQ(updates.size(), 1u);
    if (c.lasts) {
      EXPECT_EQ(chunks, kIndexPassAttempts);
      ASSERT_TRUE(updates[0].contains("error"));
      EXPECT_EQ(updates[0]["error"], CommandError::from_sqlite(fault.cause()).to_value());
      EXPECT_NE(dump_index(*index, true), fresh_pass_dump(root(), true));
    } else {
      EXPECT_EQ(chunks, 2);
      EXPECT_FALSE(updates[0].contains("error"));
      EXPECT_EQ(dump_index(*index, true), fresh_pass_dump(root(), true));
    }
    (void)core_.events().take();
  }
}

// Another program that holds the index's write lock while the reopened project's pass runs is
// waited for. Held for less than the busy timeout, the pass takes in what changed while the
// project was closed and the window hears it as after any pass; held past every attempt and the
// pauses between them, the window hears the failure once.
TEST_F(IndexPass, AWriteLockHeldElsewhereIsWaitedFor) {
  struct Case {
    const char* name;
    int divisor;                                    // of the app's busy timeout and pauses
    std::optional<std::chrono::milliseconds> held;  // none: until the pass has ended
  };
  for (const Case c : {Case{"held-briefly", 1, std::chrono::seconds(3)},
                       Case{"held-throughout", 10, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    const std::string id = c.name;
    write("entities/location/" + id.substr(0, 2) + "/" + id + ".json",
          R"({"id":")" + id + R"(","template":"location"})");
    const Timing timing = timing_divided_by(c.divisor);
    auto index = open(timing.open);
    DatabaseFault fault(DatabaseFault::Kind::kLocked, *index, root());
    fault.set(true);
    int chunks = 0;
    index::ingest::set_before_chunk([&](const index::ProjectIndex&) { ++chunks; });
    {
      std::jthread lifted = c.held ? fault.lift_after(*c.held) : std::jthread();
      run_index_pass(core_.app(), root(), *index, timing.attempts);
    }
    index::ingest::set_before_chunk(nullptr);
    fault.set(false);

    const std::vector<Value> updates = index_updates();
    ASSERT_EQ(updates.size(), 1u);
    if (c.held) {
      EXPECT_EQ(chunks, 1);  // the first attempt waited for the lock
      EXPECT_FALSE(updates[0].contains("error"));
      EXPECT_EQ(dump_index(*index, true), fresh_pass_dump(root(), true));
    } else {
      EXPECT_EQ(chunks, kIndexPassAttempts);
      ASSERT_TRUE(updates[0].contains("error"));
      EXPECT_EQ(updates[0]["error"], CommandError::from_sqlite(fault.cause()).to_value());
      EXPECT_NE(dump_index(*index, true), fresh_pass_dump(root(), true));
    }
    (void)core_.events().take();
  }
}

// A project closed while its pass pauses between two attempts ends the pass at once: dropping the
// session joins the pass's thread while the lock is still held, long before the pause would have
// ended, and the window hears nothing.
TEST_F(IndexPass, ClosingDuringAPauseEndsThePass) {
  const Timing quick = timing_divided_by(500);
  auto index = open(quick.open);
  DatabaseFault fault(DatabaseFault::Kind::kLocked, *index, root());
  fault.set(true);
  {
    ProjectSession session(root(), index);
    // Far past ctest's timeout: a pause that the close does not end fails the test.
    const index::ingest::AttemptSettings attempts{.first_pause = std::chrono::minutes(10),
                                                  .later_pause = std::chrono::minutes(10)};
    session.set_index_thread(
        std::thread([&, attempts] { run_index_pass(core_.app(), root(), *index, attempts); }));
    // The connection counts a failure at the first try of the first attempt, which gives up once
    // the busy timeout (10 ms here) is spent; its pause has mostly begun a moment later. A close
    // that comes before it must end the pass as well.
    while (database_failures(*index) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(index_updates().empty());
  EXPECT_NE(dump_index(*index, true), fresh_pass_dump(root(), true));
}

}  // namespace
}  // namespace storloom::state
