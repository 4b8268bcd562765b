#include "index/reconcile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fs/file_ops.h"
#include "index/index_ops.h"
#include "index/marker.h"
#include "index/open_index.h"
#include "support/index_dump.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace storloom::index::ingest {
namespace {

namespace stdfs = std::filesystem;
using storloom::testing::LogCapture;
using storloom::testing::TempDir;
using namespace storloom::index::testing;

// A copy of the fixture project whose index can be opened, closed and opened again, as a
// project session does.
class Project {
 public:
  Project() { stdfs::copy(fixture_project(), root(), stdfs::copy_options::recursive); }

  stdfs::path root() const { return dir_.path() / "project"; }
  void write(const std::string& relative, const std::string& text) const {
    dir_.write("project/" + relative, text);
  }
  void remove(const std::string& relative) const { stdfs::remove(root() / relative); }

  // A new handle on the project's index database, as an open makes.
  std::shared_ptr<index::ProjectIndex> open() const {
    auto db = open_index(root());
    EXPECT_TRUE(db.has_value());
    return std::make_shared<index::ProjectIndex>(std::move(*db));
  }

  ReconcileReport reconcile_now() const {
    auto index = open();
    auto report = reconcile(*index, root());
    EXPECT_TRUE(report.has_value()) << report.error().to_text();
    return report.value_or(ReconcileReport{});
  }

  // Revisions are left out unless asked for: a copy of the folder has times of its own.
  std::string dump(bool revisions = false) const {
    auto index = open();
    auto db = index->lock();
    return dump_index(**db, revisions);
  }
  bool complete() const {
    auto index = open();
    auto db = index->lock();
    return is_complete(**db).value();
  }

  // What a full rebuild of the folder as it is now gives, in an index of its own.
  std::string rebuilt_dump() const {
    TempDir other;
    stdfs::copy(root(), other.path() / "copy", stdfs::copy_options::recursive);
    stdfs::remove_all(other.path() / "copy/.storloom");
    auto db = open_index(other.path() / "copy");
    auto index = std::make_shared<index::ProjectIndex>(std::move(*db));
    EXPECT_TRUE(reconcile(*index, other.path() / "copy").has_value());
    auto connection = index->lock();
    return dump_index(**connection);
  }

 private:
  TempDir dir_;
};

class ReconcileTest : public ::testing::Test {
 protected:
  void TearDown() override { set_before_chunk(nullptr); }
  FixedClock clock_;
  fs::ScopedWallClock pinned_{clock_};
};

TEST_F(ReconcileTest, ANewIndexIsReadInFullThenAnUnchangedProjectReadsNothing) {
  Project project;
  ReconcileReport first = project.reconcile_now();
  EXPECT_TRUE(first.rebuilt);
  EXPECT_FALSE(first.stopped);
  // Every entity, scene and script file of the fixture; templates and locale files are not walked.
  EXPECT_EQ(first.read, 12u);
  EXPECT_EQ(first.removed + first.failed, 0u);
  EXPECT_TRUE(project.complete());
  const std::string after_first = project.dump(true);

  ReconcileReport second = project.reconcile_now();
  EXPECT_FALSE(second.rebuilt);
  EXPECT_EQ(second.read + second.removed + second.failed, 0u);
  EXPECT_EQ(project.dump(true), after_first);
}

TEST_F(ReconcileTest, AProjectWithoutItsFoldersIsCompleteAndEmpty) {
  TempDir dir;
  auto db = open_index(dir.path());
  auto index = std::make_shared<index::ProjectIndex>(std::move(*db));
  auto report = reconcile(*index, dir.path());
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->rebuilt);
  EXPECT_EQ(report->read, 0u);
  auto connection = index->lock();
  EXPECT_TRUE(is_complete(**connection).value());
}

struct ClosedChange {
  const char* name;
  std::function<void(const Project&)> act;
  std::uint64_t read;
  std::uint64_t removed;
};

class ChangesWhileClosed : public ReconcileTest,
                           public ::testing::WithParamInterface<ClosedChange> {};

// Whatever happened while the project was closed, the catch-up ends with the rows a full rebuild
// of the folder as it is now would give, having read only what changed.
TEST_P(ChangesWhileClosed, CatchUpReadsOnlyWhatChanged) {
  Project project;
  project.reconcile_now();
  GetParam().act(project);
  ReconcileReport report = project.reconcile_now();
  EXPECT_FALSE(report.rebuilt);
  EXPECT_EQ(report.read, GetParam().read);
  EXPECT_EQ(report.removed, GetParam().removed);
  EXPECT_EQ(report.failed, 0u);
  EXPECT_EQ(project.dump(), project.rebuilt_dump());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangesWhileClosed,
    ::testing::Values(
        ClosedChange{"Edited",
                     [](const Project& p) {
                       p.write(
                           "entities/character/bo/bob.json",
                           R"({"id":"bob","template":"character","properties":{"name":"Rob"}})");
                     },
                     1, 0},
        ClosedChange{"Added",
                     [](const Project& p) {
                       p.write("scripts/second.script.json",
                               R"({"id":"second","title":"Second","doc":{"type":"doc"}})");
                     },
                     1, 0},
        ClosedChange{"Removed", [](const Project& p) { p.remove("graphs/intro/seq-s1.json"); }, 0,
                     1},
        ClosedChange{"NoLongerJson",
                     [](const Project& p) { p.write("entities/location/ha/hangar.json", "{"); }, 0,
                     1},
        ClosedChange{"FolderRemovedAndFileAdded",
                     [](const Project& p) {
                       stdfs::remove_all(p.root() / "graphs/intro");
                       p.write("entities/location/ru/runway.json",
                               R"({"id":"runway","template":"location"})");
                     },
                     1, 2},
        ClosedChange{"PathThatNamesNoUnitIgnored",
                     [](const Project& p) { p.write("entities/character/notes.json", "{}"); }, 0,
                     0}),
    [](const auto& info) { return std::string(info.param.name); });

// Enough entity files for the rebuild to take more than one chunk.
void add_entities(const Project& project, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string id = "extra" + std::to_string(i);
    project.write("entities/character/ex/" + id + ".json",
                  R"({"id":")" + id + R"(","template":"character"})");
  }
}

TEST_F(ReconcileTest, ClosingDuringARebuildStopsItAndTheNextOpenStartsOver) {
  Project project;
  add_entities(project, static_cast<int>(kBatchChunk) + 50);
  const std::string expected = project.rebuilt_dump();

  // The project is closed after the first chunk was committed.
  std::atomic<int> chunks = 0;
  set_before_chunk([&](const index::ProjectIndex& index) {
    if (++chunks == 2) const_cast<index::ProjectIndex&>(index).mark_closing();
  });
  ReconcileReport stopped = project.reconcile_now();
  set_before_chunk(nullptr);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_TRUE(stopped.rebuilt);
  EXPECT_EQ(stopped.read, kBatchChunk);
  EXPECT_FALSE(project.complete());

  ReconcileReport again = project.reconcile_now();
  EXPECT_TRUE(again.rebuilt);
  EXPECT_FALSE(again.stopped);
  EXPECT_EQ(again.read, kBatchChunk + 50 + 12);
  EXPECT_TRUE(project.complete());
  EXPECT_EQ(project.dump(), expected);
}

TEST_F(ReconcileTest, ClosingDuringACatchUpStopsBeforeForgetting) {
  Project project;
  project.reconcile_now();
  project.remove("scripts/pilot.script.json");
  project.write("entities/character/bo/bob.json", R"({"id":"bob","template":"character"})");
  set_before_chunk([](const index::ProjectIndex& index) {
    const_cast<index::ProjectIndex&>(index).mark_closing();
  });
  ReconcileReport stopped = project.reconcile_now();
  set_before_chunk(nullptr);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_EQ(stopped.read + stopped.removed, 0u);
  // Nothing was lost: the next open does it all.
  ReconcileReport next = project.reconcile_now();
  EXPECT_EQ(next.read, 1u);
  EXPECT_EQ(next.removed, 1u);
  EXPECT_EQ(project.dump(), project.rebuilt_dump());
}

// A save (or the watcher) reads a file into the index after the rebuild emptied the tables and
// before the rebuild reaches that file: the file ends with one set of rows, of what it now holds.
TEST_F(ReconcileTest, AFileWrittenDuringARebuildEndsWithOneSetOfRows) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed);
    Project project;
    add_entities(project, static_cast<int>(kBatchChunk) + 10);
    const std::string bob = "entities/character/bo/bob.json";
    std::atomic<int> chunks = 0;
    set_before_chunk([&](const index::ProjectIndex& index) {
      if (++chunks != 1) return;
      if (changed)
        project.write(bob, R"({"id":"bob","template":"character","properties":{"x":"y"}})");
      auto& shared = const_cast<index::ProjectIndex&>(index);
      ASSERT_TRUE(update_file(shared, project.root(), bob).has_value());
      ASSERT_TRUE(update_file(shared, project.root(), "entities/character/ex/extra7.json"));
    });
    ReconcileReport report = project.reconcile_now();
    set_before_chunk(nullptr);
    EXPECT_FALSE(report.stopped);
    EXPECT_EQ(project.dump(), project.rebuilt_dump());
  }
}

// The index mutex is not fair: a pass that locks again right after a chunk would keep a save
// waiting behind chunk after chunk. A save that began waiting during a hold of the lock gets it
// before the pass's next chunk.
TEST_F(ReconcileTest, ASaveWaitingForTheLockGetsItBeforeTheNextChunk) {
  Project project;
  add_entities(project, static_cast<int>(kBatchChunk) * 2 + 10);
  std::optional<std::thread> save;
  std::atomic<std::int64_t> rows_seen = -1;  // the files rows the waiting save found
  std::atomic<int> chunks = 0;
  set_before_chunk([&](const index::ProjectIndex& shared) {
    if (++chunks != 2) return;
    auto& index = const_cast<index::ProjectIndex&>(shared);
    // Held here as the pass holds it for a chunk, while the save starts waiting.
    auto held = index.lock();
    ASSERT_TRUE(held.has_value());
    save.emplace([&index, &rows_seen] {
      auto db = index.lock();
      ASSERT_TRUE(db.has_value());
      auto count = (*db)->prepare("SELECT count(*) FROM files");
      ASSERT_TRUE(count && count->step().value_or(false));
      rows_seen = count->integer(0);
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (index.waiting() == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(index.waiting(), 0);
  });
  ReconcileReport report = project.reconcile_now();
  set_before_chunk(nullptr);
  ASSERT_TRUE(save.has_value());
  save->join();
  EXPECT_FALSE(report.stopped);
  EXPECT_EQ(rows_seen, static_cast<std::int64_t>(kBatchChunk)) << "the save waited past a chunk";
}

TEST_F(ReconcileTest, AFileThatCannotBeReadIsTriedAgainAtTheNextOpen) {
  Project project;
  {
    LogCapture log;
    UnreadableFile ops("bob.json");
    fs::ScopedFileOps installed(ops);
    ReconcileReport report = project.reconcile_now();
    EXPECT_EQ(report.failed, 1u);
    EXPECT_EQ(report.read, 11u);
    EXPECT_TRUE(project.complete());
    bool warned = false;
    for (const std::string& line : log.lines()) {
      if (line ==
          "[storloom_desktop::index::ingest] [warning] storloom: 1 files could not be read "
          "into the index; the next open tries them again") {
        warned = true;
      }
    }
    EXPECT_TRUE(warned);
  }
  ReconcileReport next = project.reconcile_now();
  EXPECT_FALSE(next.rebuilt);
  EXPECT_EQ(next.read, 1u);
  EXPECT_EQ(project.dump(), project.rebuilt_dump());
}

TEST_F(ReconcileTest, ADatabaseFailureEndsThePassAndLeavesNoMarker) {
  Project project;
  auto index = project.open();
  {
    auto db = index->lock();
    ASSERT_TRUE(
        (*db)->exec("CREATE TEMP TRIGGER fault BEFORE INSERT ON meta "
                    "BEGIN SELECT RAISE(ABORT, 'injected fault'); END"));
  }
  auto report = reconcile(*index, project.root());
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().kind(), ErrorKind::kInternal);
  EXPECT_FALSE(project.complete());
}

}  // namespace
}  // namespace storloom::index::ingest
