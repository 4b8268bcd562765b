// Entity files that name one unit from two shard folders, or hold one entity id between them:
// the index kept up to date by the watcher's batches, an apply's batches and the catch-up of an
// open gives what a fresh read of the same folder gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs/revision.h"
#include "index/index_ops.h"
#include "index/ingest.h"
#include "index/open_index.h"
#include "index/project_index.h"
#include "index/reconcile.h"
#include "support/index_dump.h"
#include "support/temp_dir.h"

namespace storloom::index::ingest {
namespace {

namespace stdfs = std::filesystem;
using storloom::testing::TempDir;
using namespace storloom::index::testing;

constexpr const char* kLamp = "entities/prop/ab/abcd.json";
constexpr const char* kLampMoved = "entities/prop/zz/abcd.json";
constexpr const char* kLampEarlier = "entities/prop/00/abcd.json";
constexpr const char* kHero = "entities/character/he/hero.json";
// Other files that hold the lamp's id, before and after it in path order.
constexpr const char* kCopyBefore = "entities/prop/aa/aardvark.json";
constexpr const char* kCopyAfter = "entities/prop/du/dupe.json";

std::string entity(const std::string& id, const std::string& name, const std::string& target) {
  return R"({"id":")" + id + R"(","template":"prop","properties":{"name":")" + name +
         R"(","lights":{"target":")" + target + R"("}}})";
}

// A project of a few entity files with its index read as an open reads it.
class Folder {
 public:
  Folder() {
    write(kLamp, entity("abcd", "Lamp", "nowhere"));
    write(kHero, R"({"id":"hero","template":"character","properties":{"name":"Hero",)"
                 R"("carries":{"target":"abcd"}}})");
  }

  stdfs::path root() const { return dir_.path() / "project"; }
  void write(const std::string& relative, const std::string& text) const {
    dir_.write("project/" + relative, text);
  }
  void remove(const std::string& relative) const { stdfs::remove(root() / relative); }
  void move(const std::string& from, const std::string& to) const {
    stdfs::create_directories((root() / to).parent_path());
    stdfs::rename(root() / from, root() / to);
  }

  // The open: a full read the first time, a catch-up after.
  void open() {
    if (!index_) {
      auto db = open_index(root());
      ASSERT_TRUE(db.has_value()) << db.error().to_text();
      index_ = std::make_shared<ProjectIndex>(std::move(*db));
    }
    auto report = reconcile(*index_, root());
    ASSERT_TRUE(report.has_value()) << report.error().to_text();
  }
  // The watcher's batch of paths, in the order it saw them.
  void watcher(const std::vector<std::string>& paths) {
    run_batch(paths, {.forget_unreadable = true});
  }
  // An apply's batch: it wrote `written` (on disk already) and removed `removed`, in that order.
  void apply(const std::vector<std::string>& written, const std::vector<std::string>& removed) {
    std::vector<std::string> paths;
    std::vector<std::string> texts;
    for (const std::string& path : written) texts.push_back(TempDir::read(root() / path));
    std::vector<HeldFile> held;
    for (std::size_t i = 0; i < written.size(); ++i) {
      paths.push_back(written[i]);
      held.push_back(
          {HeldFile::State::kWritten, texts[i], fs::revision_of(root() / written[i]).value()});
    }
    for (const std::string& path : removed) {
      remove(path);
      paths.push_back(path);
      held.push_back({.state = HeldFile::State::kRemoved});
    }
    run_batch(paths, {.held = held});
  }

  ProjectIndex& index() { return *index_; }

  // What the full read of an open gives of the folder as it is now, in an index of its own.
  std::string fresh_dump() const {
    TempDir other;
    auto db = open_database(other.path() / "index.db");
    EXPECT_TRUE(db.has_value());
    ProjectIndex fresh(std::move(*db));
    auto report = reconcile(fresh, root());
    EXPECT_TRUE(report.has_value() && report->rebuilt);
    return dump_index(fresh, true);
  }

 private:
  void run_batch(const std::vector<std::string>& paths, const BatchOptions& options) {
    BatchCounts counts;
    auto end = ingest_batch(*index_, root(), paths, options, counts);
    ASSERT_TRUE(end.has_value()) << end.error().to_text();
  }

  TempDir dir_;
  std::shared_ptr<ProjectIndex> index_;
};

// One text per row of a query, in order.
std::vector<std::string> texts(ProjectIndex& index, const char* sql) {
  auto db = index.lock();
  auto statement = (*db)->prepare(sql);
  EXPECT_TRUE(statement.has_value()) << sql;
  std::vector<std::string> out;
  while (statement && statement->step().value_or(false)) out.push_back(statement->text(0));
  return out;
}

struct Case {
  const char* name;
  std::vector<const char*> copies;  // files that hold the lamp's text beside it before the open
  std::function<void(Folder&)> change;
  std::optional<std::string> lamp_from;  // the file that gives the lamp's rows after
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class EntityHolders : public ::testing::TestWithParam<Case> {
 protected:
  FixedClock clock_;
  fs::ScopedWallClock pinned_{clock_};
};

// After the change the index answers what a fresh read of the folder answers: the same search
// rows, entity rows and references (so the same broken ones), and no entity's search row without
// its entity row.
TEST_P(EntityHolders, TheLiveIndexAnswersWhatAFreshReadAnswers) {
  const Case& c = GetParam();
  Folder folder;
  for (const char* copy : c.copies) folder.write(copy, entity("abcd", "Lamp copy", "elsewhere"));
  folder.open();
  c.change(folder);

  EXPECT_EQ(dump_index(folder.index(), true), folder.fresh_dump());
  EXPECT_EQ(texts(folder.index(),
                  "SELECT location FROM search_index WHERE kind = 'entity' AND "
                  "json_extract(location, '$.entity') NOT IN (SELECT id FROM entities)"),
            std::vector<std::string>{});
  const std::vector<std::string> lamp =
      texts(folder.index(), "SELECT path FROM entities WHERE id = 'abcd'");
  if (c.lamp_from) {
    EXPECT_EQ(lamp, std::vector<std::string>{*c.lamp_from});
    EXPECT_EQ(texts(folder.index(),
                    "SELECT unit FROM search_index WHERE search_index MATCH 'lamp' AND "
                    "json_extract(location, '$.entity') = 'abcd'")
                  .size(),
              1u);
  } else {
    EXPECT_EQ(lamp, std::vector<std::string>{});
  }
}

const Case kMoves[] = {
    {"moved, the watcher reading the new path first",
     {},
     [](Folder& f) {
       f.move(kLamp, kLampMoved);
       f.watcher({kLampMoved, kLamp});
     },
     kLampMoved},
    {"moved, the watcher reading the old path first",
     {},
     [](Folder& f) {
       f.move(kLamp, kLampMoved);
       f.watcher({kLamp, kLampMoved});
     },
     kLampMoved},
    {"moved to a shard before the old one",
     {},
     [](Folder& f) {
       f.move(kLamp, kLampEarlier);
       f.watcher({kLampEarlier, kLamp});
     },
     kLampEarlier},
    {"copied, then the old path removed, one batch each",
     {},
     [](Folder& f) {
       f.write(kLampMoved, TempDir::read(f.root() / kLamp));
       f.watcher({kLampMoved});
       f.remove(kLamp);
       f.watcher({kLamp});
     },
     kLampMoved},
    {"an apply that writes the new path and removes the old",
     {},
     [](Folder& f) {
       f.write(kLampMoved, entity("abcd", "Lamp", "nowhere"));
       f.apply({kLampMoved}, {kLamp});
     },
     kLampMoved},
    {"moved while the project was closed",
     {},
     [](Folder& f) {
       f.move(kLamp, kLampMoved);
       f.open();
     },
     kLampMoved},
};
INSTANTIATE_TEST_SUITE_P(Moves, EntityHolders, ::testing::ValuesIn(kMoves));

// Of the files that hold one id, the first in path order gives the entity's rows; when it goes or
// holds another id, the next one that still holds it takes over.
const Case kSameId[] = {
    {"a second file after the first in path order",
     {},
     [](Folder& f) {
       f.write(kCopyAfter, entity("abcd", "Lamp copy", "elsewhere"));
       f.watcher({kCopyAfter});
     },
     kLamp},
    {"a second file before the first in path order",
     {},
     [](Folder& f) {
       f.write(kCopyBefore, entity("abcd", "Lamp copy", "elsewhere"));
       f.watcher({kCopyBefore});
     },
     kCopyBefore},
    {"the first written again after the second",
     {kCopyAfter},
     [](Folder& f) {
       f.write(kCopyAfter, entity("abcd", "Lamp copy", "somewhere"));
       f.watcher({kCopyAfter});
       f.write(kLamp, entity("abcd", "Lamp", "here"));
       f.watcher({kLamp});
     },
     kLamp},
    {"the first deleted by the app: the second takes over",
     {kCopyAfter},
     [](Folder& f) { f.apply({}, {kLamp}); },
     kCopyAfter},
    {"the first removed outside: the second takes over",
     {kCopyAfter},
     [](Folder& f) {
       f.remove(kLamp);
       f.watcher({kLamp});
     },
     kCopyAfter},
    {"the second removed: the first keeps its rows",
     {kCopyAfter},
     [](Folder& f) {
       f.remove(kCopyAfter);
       f.watcher({kCopyAfter});
     },
     kLamp},
    {"the first takes another id: the second takes over",
     {kCopyAfter},
     [](Folder& f) {
       f.write(kLamp, entity("other", "Other lamp", "nowhere"));
       f.watcher({kLamp});
     },
     kCopyAfter},
    {"the first no longer JSON: the second takes over",
     {kCopyAfter},
     [](Folder& f) {
       f.write(kLamp, "{\"id\":");
       f.watcher({kLamp});
     },
     kCopyAfter},
    {"both removed, the second first",
     {kCopyAfter},
     [](Folder& f) {
       f.remove(kLamp);
       f.remove(kCopyAfter);
       f.watcher({kCopyAfter, kLamp});
     },
     std::nullopt},
    {"the first removed and the second changed while closed",
     {kCopyAfter},
     [](Folder& f) {
       f.remove(kLamp);
       f.write(kCopyAfter, entity("abcd", "Lamp copy", "somewhere"));
       f.open();
     },
     kCopyAfter},
};
INSTANTIATE_TEST_SUITE_P(SameId, EntityHolders, ::testing::ValuesIn(kSameId));

}  // namespace
}  // namespace storloom::index::ingest
