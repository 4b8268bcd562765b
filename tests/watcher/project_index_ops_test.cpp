// The watcher on a real project index: what it hands over is read into the index's tables.
#include "watcher/project_index_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "durable/db_probe.h"
#include "fs/clock.h"
#include "fs/revision.h"
#include "index/index_ops.h"
#include "index/ingest.h"
#include "index/open_index.h"
#include "index/reconcile.h"
#include "paths/units.h"
#include "support/index_dump.h"
#include "support/index_faults.h"
#include "watcher/folder_watcher.h"
#include "watcher_fixture.h"

namespace storloom::watcher {
namespace {

namespace stdfs = std::filesystem;

class ProjectIndexOpsTest : public ::testing::Test {
 protected:
  ProjectIndexOpsTest()
      : app_(std::make_shared<framework::App>(framework::AppFolders::under(home_.path()),
                                              std::make_shared<platform::ScriptedDialogs>())) {}

  void write(const std::string& relative, const std::string& text) {
    project_.write(relative, text);
  }
  std::string entity(const std::string& id, const std::string& name) {
    return R"({"id":")" + id + R"(","template":"character","properties":{"name":")" + name +
           R"("}})";
  }
  // The index of the project as it is now, read in full.
  void read_project(const index::OpenSettings& settings = {}) {
    auto db = index::open_index(project_.path(), settings);
    ASSERT_TRUE(db.has_value());
    index_ = std::make_shared<index::ProjectIndex>(std::move(*db));
    ASSERT_TRUE(index::ingest::reconcile(*index_, project_.path()).has_value());
  }
  std::unique_ptr<FolderWatcher> watch() {
    WatcherOptions options;
    options.timing = {std::chrono::milliseconds(40), std::chrono::milliseconds(10)};
    auto started = FolderWatcher::start_for_project(
        {app_.get(), project_.path(), project_index_ops(index_, project_.path())}, options);
    EXPECT_TRUE(started.has_value());
    return started ? std::move(*started) : nullptr;
  }
  std::vector<std::string> names() {
    auto db = index_->lock();
    auto rows = (*db)->prepare("SELECT display_name FROM entities ORDER BY display_name");
    std::vector<std::string> names;
    while (rows->step().value_or(false)) names.push_back(rows->text(0));
    return names;
  }

  storloom::testing::TempDir home_;
  storloom::testing::TempDir project_;
  std::shared_ptr<framework::App> app_;
  std::shared_ptr<index::ProjectIndex> index_;
};

// Changes the watcher never heard of (its events were lost) are found by the re-walk that follows
// an overflow, and the index's rows follow the folder again.
TEST_F(ProjectIndexOpsTest, AfterAnOverflowTheIndexRowsFollowTheFolder) {
  write("entities/character/ad/ada.json", entity("ada", "Ada"));
  write("entities/character/bo/bob.json", entity("bob", "Bob"));
  read_project();
  ASSERT_EQ(names(), (std::vector<std::string>{"Ada", "Bob"}));

  write("entities/character/ad/ada.json", entity("ada", "Ada Quill"));
  stdfs::remove(project_.path() / "entities/character/bo/bob.json");
  write("entities/character/cy/cyd.json", entity("cyd", "Cyd"));
  auto watcher = watch();
  ASSERT_TRUE(watcher);
  watcher->force_overflow();

  const std::vector<std::string> expected{"Ada Quill", "Cyd"};
  EXPECT_TRUE(testing::eventually([&] { return names() == expected; })) << names().size();
}

// One batch of more files than a chunk of the index holds: every file's rows follow the folder,
// a file the index refuses is logged and costs no other file, and the window hears one pair of
// events, after the batch's last path.
TEST_F(ProjectIndexOpsTest, ABatchOfManyChunksIsReadWholeAroundAFailingFileAndToldOnce) {
  auto path_of = [](const std::string& id) {
    return "entities/character/" + paths::shard_of(id) + "/" + id + ".json";
  };
  write(path_of("ada"), entity("ada", "Ada"));
  write(path_of("bob"), entity("bob", "Bob"));
  read_project();
  {
    auto db = index_->lock();
    ASSERT_TRUE(
        (*db)->exec("CREATE TEMP TRIGGER fault BEFORE INSERT ON entities "
                    "WHEN NEW.id = 'bad' BEGIN SELECT RAISE(ABORT, 'injected fault'); END"));
  }

  std::vector<std::string> order;  // the paths as the batch names them
  std::vector<std::string> expected_names = {"Ada Quill"};
  write(path_of("ada"), entity("ada", "Ada Quill"));
  order.push_back(path_of("ada"));
  const int count = static_cast<int>(index::ingest::kBatchChunk) * 2 + 17;
  for (int i = 0; i < count; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "e%04d", i);
    write(path_of(id), entity(id, std::string("Name ") + id));
    order.push_back(path_of(id));
    expected_names.push_back(std::string("Name ") + id);
    if (i == 20) {
      write(path_of("bad"), entity("bad", "Bad"));
      order.push_back(path_of("bad"));
    }
  }
  stdfs::remove(project_.path() / path_of("bob"));
  order.push_back(path_of("bob"));
  std::sort(expected_names.begin(), expected_names.end());

  auto events = std::make_shared<platform::RecordingEventSink>();
  app_->add_event_sink(events);
  platform::watch::Batch batch;
  for (const std::string& relative : order) {
    batch.events.push_back({project_.path() / relative, false});
  }
  testing::LogCapture log;
  handle_events({app_.get(), project_.path(), project_index_ops(index_, project_.path())}, batch);

  EXPECT_EQ(names(), expected_names);
  std::map<std::string, std::string> rows;
  {
    auto db = index_->lock();
    rows = index::recorded_files(**db, "").value();
  }
  EXPECT_FALSE(rows.contains(path_of("bad")));
  EXPECT_FALSE(rows.contains(path_of("bob")));
  EXPECT_THAT(log.lines(), ::testing::ElementsAre(::testing::StartsWith(
                               "[storloom_desktop::watcher] [warning] storloom: could not index " +
                               path_of("bad") + ": ")));

  auto sent = testing::summarise(events->events());
  EXPECT_EQ(sent.names,
            (std::vector<std::string>{"storloom://project-changed", "storloom://index-updated"}));
  std::vector<json::Value> units;
  for (const std::string& relative : order) {
    if (relative != path_of("bad")) units.push_back(paths::unit_for_path(relative).value());
  }
  EXPECT_EQ(sent.units, units);
}

// A failure of the database while a batch's files are read (another connection holds its write
// lock; it has no room left) is the batch's, not its files': the chunk is tried again after a
// pause, and once the database takes writes again the rows follow the folder and the window hears
// as after any batch; while the failure stays, the files keep their rows and the window hears it
// once. A write lock held for less than the busy timeout is waited for within the first try.
TEST_F(ProjectIndexOpsTest, ADatabaseFailureFailsTheChunkWhichIsTriedAgainThenTold) {
  using Kind = index::testing::DatabaseFault::Kind;
  struct Case {
    const char* name;
    Kind kind;
    int divisor;                                    // of the app's busy timeout and pauses
    std::optional<int> try_at;                      // the try before which the fault is lifted
    std::optional<std::chrono::milliseconds> held;  // or how long after the batch's start
    int tries;
  };
  const Case cases[] = {
      {"locked-once", Kind::kLocked, 500, 2, std::nullopt, 2},
      {"locked-lasts", Kind::kLocked, 500, std::nullopt, std::nullopt, 3},
      {"full-once", Kind::kFull, 500, 2, std::nullopt, 2},
      {"full-lasts", Kind::kFull, 500, std::nullopt, std::nullopt, 3},
      // The app's own busy timeout (5 s) and pauses.
      {"locked-for-3-s", Kind::kLocked, 1, std::nullopt, std::chrono::seconds(3), 1},
      {"locked-past-every-pause", Kind::kLocked, 10, std::nullopt, std::nullopt, 3},
  };
  write("entities/character/ad/ada.json", entity("ada", "Ada"));
  auto events = std::make_shared<platform::RecordingEventSink>();
  app_->add_event_sink(events);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const index::testing::Timing timing = index::testing::timing_divided_by(c.divisor);
    read_project(timing.open);
    const std::string id = c.name;
    const std::string relative = "entities/character/" + paths::shard_of(id) + "/" + id + ".json";
    write(relative, entity(id, index::testing::many_words()));
    index::testing::DatabaseFault fault(c.kind, *index_, project_.path());
    fault.set(true);
    int tries = 0;
    index::ingest::set_before_chunk([&](const index::ProjectIndex&) {
      if (++tries == c.try_at) fault.set(false);
    });
    platform::watch::Batch batch;
    batch.events.push_back({project_.path() / relative, false});
    testing::LogCapture log;
    {
      std::jthread lifted = c.held ? fault.lift_after(*c.held) : std::jthread();
      handle_events({app_.get(), project_.path(),
                     project_index_ops(index_, project_.path(), timing.attempts)},
                    batch);
    }
    index::ingest::set_before_chunk(nullptr);
    fault.set(false);

    EXPECT_EQ(tries, c.tries);
    const std::vector<platform::RecordingEventSink::Event> sent = events->take();
    ASSERT_FALSE(sent.empty());
    const json::Value updated = json::parse_strict(sent.back().payload).value();
    EXPECT_EQ(sent.back().name, "storloom://index-updated");
    std::map<std::string, std::string> rows;
    {
      auto db = index_->lock();
      rows = index::recorded_files(**db, "").value();
    }
    if (c.tries == index::ingest::kAttemptsOnFailure) {
      EXPECT_EQ(sent.size(), 1u);
      ASSERT_TRUE(updated.contains("error"));
      EXPECT_EQ(updated["error"], CommandError::from_sqlite(fault.cause()).to_value());
      EXPECT_FALSE(rows.contains(relative));
      EXPECT_THAT(log.lines(),
                  ::testing::ElementsAre(
                      "[storloom_desktop::watcher] [warning] storloom: could not index " +
                      relative + ": " + CommandError::from_sqlite(fault.cause()).to_text()));
    } else {
      EXPECT_EQ(
          testing::summarise(sent).names,
          (std::vector<std::string>{"storloom://project-changed", "storloom://index-updated"}));
      EXPECT_FALSE(updated.contains("error"));
      EXPECT_TRUE(rows.contains(relative));
      EXPECT_THAT(log.lines(), ::testing::IsEmpty());
    }
  }
}

// A writer of the index that waits for another program's write lock may be passed by the watcher:
// meanwhile the file changed on disk again (rewritten after a save or an apply wrote it, put back
// after a delete or an apply removed it), and the watcher, which reads it, takes the lock first
// once the other program lets go. The writer's next try must leave what the watcher read, so the
// index holds the folder as it is. Without another program the writer's own rows stay.
TEST_F(ProjectIndexOpsTest, AWriterPassedWhileItWaitedLeavesTheFileOnDisk) {
  enum class Writer { kSave, kDelete, kApplyWritten, kApplyRemoved };
  struct Case {
    const char* name;
    Writer writer;
    bool passed;  // another program holds the lock, and the watcher passes the writer
  };
  const Case cases[] = {
      {"save", Writer::kSave, false},
      {"save-passed", Writer::kSave, true},
      {"delete", Writer::kDelete, false},
      {"delete-passed", Writer::kDelete, true},
      {"apply-written", Writer::kApplyWritten, false},
      {"apply-written-passed", Writer::kApplyWritten, true},
      {"apply-removed", Writer::kApplyRemoved, false},
      {"apply-removed-passed", Writer::kApplyRemoved, true},
  };
  const std::string relative = "entities/character/ad/ada.json";
  const std::string before = entity("ada", "Ada");
  const std::string saved = entity("ada", "Ada Saved");
  const std::string rewritten = entity("ada", "Ada Rewritten Elsewhere");
  index::testing::FixedClock clock;
  fs::ScopedWallClock pinned(clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path root = project_.path() / c.name;
    auto put = [&](const std::string& text) { write(std::string(c.name) + "/" + relative, text); };
    put(before);
    auto opened = index::open_index(root);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_text();
    index::ProjectIndex index(std::move(*opened));
    ASSERT_TRUE(index::ingest::reconcile(index, root).has_value());

    // What the writer did to the file before it came to the index, and what it hands over.
    const bool writes = c.writer == Writer::kSave || c.writer == Writer::kApplyWritten;
    if (writes) {
      put(saved);
    } else {
      stdfs::remove(root / relative);
    }
    const std::string revision = writes ? fs::revision_of(root / relative).value() : "";
    const std::vector<std::string> paths = {relative};
    std::vector<index::ingest::HeldFile> held;
    if (c.writer == Writer::kApplyWritten) {
      held = {{index::ingest::HeldFile::State::kWritten, saved, revision}};
    } else if (c.writer == Writer::kApplyRemoved) {
      held = {{.state = index::ingest::HeldFile::State::kRemoved}};
    }
    auto run = [&]() -> std::expected<void, CommandError> {
      switch (c.writer) {
        case Writer::kSave:
          return index::ingest::update_written_file(index, root, relative,
                                                    json::parse_strict(saved).value(), revision);
        case Writer::kDelete:
          return index::ingest::forget_file(index, root, relative);
        case Writer::kApplyWritten:
        case Writer::kApplyRemoved: {
          index::ingest::BatchCounts counts;
          auto end = index::ingest::ingest_batch(index, root, paths, {.held = held}, counts);
          if (!end) return std::unexpected(std::move(end.error()));
          return {};
        }
      }
      return {};
    };

    std::optional<storloom::testing::DbProbe> other;
    if (c.passed) {
      other.emplace(index::database_path(root));
      other->exec("BEGIN IMMEDIATE");
    }
    const std::uint64_t failures = index::testing::database_failures(index);
    std::expected<void, CommandError> done;
    std::jthread writer([&] { done = run(); });
    if (c.passed) {
      // The writer's first try failed on the other program's lock; it tries again every step.
      ASSERT_TRUE(
          testing::eventually([&] { return index::testing::database_failures(index) > failures; }));
      put(writes ? rewritten : before);
      // The watcher gets the index first: it holds the lock while the other program lets go and
      // reads the file, and the writer's next try comes after it.
      auto guard = index.lock();
      ASSERT_TRUE(guard.has_value());
      other->exec("ROLLBACK");
      auto read = index::ingest::update_file_locked(**guard, root, relative);
      ASSERT_TRUE(read.has_value()) << read.error().to_text();
    }
    writer.join();
    ASSERT_TRUE(done.has_value()) << done.error().to_text();
    EXPECT_EQ(index::testing::dump_index(index, true), index::testing::fresh_pass_dump(root, true));
  }
}

// A project closed while the watcher pauses between two tries of a chunk ends the batch at once:
// the handler returns while the lock is still held, long before the pause would have ended, so
// the session's drop that joins the watcher is not held up; the window hears nothing.
TEST_F(ProjectIndexOpsTest, ClosingDuringAPauseEndsTheBatch) {
  const index::testing::Timing quick = index::testing::timing_divided_by(500);
  write("entities/character/ad/ada.json", entity("ada", "Ada"));
  read_project(quick.open);
  const std::string relative = "entities/character/bo/bob.json";
  write(relative, entity("bob", "Bob"));
  auto events = std::make_shared<platform::RecordingEventSink>();
  app_->add_event_sink(events);
  index::testing::DatabaseFault fault(index::testing::DatabaseFault::Kind::kLocked, *index_,
                                      project_.path());
  fault.set(true);
  platform::watch::Batch batch;
  batch.events.push_back({project_.path() / relative, false});
  // Far past ctest's timeout: a pause that the close does not end fails the test.
  const index::ingest::AttemptSettings attempts{.first_pause = std::chrono::minutes(10),
                                                .later_pause = std::chrono::minutes(10)};
  std::thread handler([&] {
    handle_events(
        {app_.get(), project_.path(), project_index_ops(index_, project_.path(), attempts)}, batch);
  });
  // The connection counts a failure at the first try of the first attempt, which gives up once
  // the busy timeout (10 ms here) is spent; its pause has mostly begun a moment later. A close
  // that comes before it must end the batch as well.
  while (index::testing::database_failures(*index_) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  index_->mark_closing();
  handler.join();

  EXPECT_TRUE(events->take().empty());
  EXPECT_EQ(names(), (std::vector<std::string>{"Ada"}));
}

}  // namespace
}  // namespace storloom::watcher
