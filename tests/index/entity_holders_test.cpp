// Entity files that name one unit from two shard folders, or hold one entity id between them, and
// script files that hold one document id: the index kept up to date by the watcher's batches, an
// apply's batches, saves and the catch-up of an open gives what a fresh read of the same folder
// gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fs/revision.h"
#include "index/index_ops.h"
#include "index/ingest.h"
#include "index/open_index.h"
#include "index/project_index.h"
#include "index/reconcile.h"
#include "json/json.h"
#include "paths/units.h"
#include "support/index_dump.h"
#include "support/temp_dir.h"
#include "support/test_sizes.h"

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
  // A save: the file written, then its rows from the text written.
  void save(const std::string& relative, const std::string& text) {
    write(relative, text);
    auto value = json::parse_strict(text);
    ASSERT_TRUE(value.has_value()) << text;
    auto done = update_written_file(*index_, root(), relative, *value,
                                    fs::revision_of(root() / relative).value());
    ASSERT_TRUE(done.has_value()) << done.error().to_text();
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

  // How a file of the project can no longer be read: replaced by a link to a copy of it outside
  // the project, which the index never follows, or refused when opened, as a file the system will
  // not let us read or an I/O error (the tests run as root, so permission bits would not do).
  enum class Hidden { kLinkedOut, kRefused };
  void hide(const std::string& relative, Hidden how) {
    hidden_.insert(relative);
    if (how == Hidden::kRefused) {
      refused_ = std::make_unique<Refused>(relative);
      return;
    }
    const stdfs::path outside = dir_.path() / "outside" / relative;
    stdfs::create_directories(outside.parent_path());
    stdfs::copy_file(root() / relative, outside, stdfs::copy_options::overwrite_existing);
    remove(relative);
    stdfs::create_symlink(outside, root() / relative);
  }
  // The file readable again: the link replaced by the file it pointed to (a new revision), or
  // the file no longer refused (the same revision as when it was hidden).
  void show(const std::string& relative, Hidden how) {
    hidden_.erase(relative);
    if (how == Hidden::kRefused) {
      refused_.reset();
      return;
    }
    const std::string text = TempDir::read(root() / relative);
    remove(relative);
    write(relative, text);
  }

  ProjectIndex& index() { return *index_; }

  // A dump without the lines of a hidden file's files row and holders row: the file keeps the
  // first, so that its rows go when it does, and stays listed among the holders of its id, passed
  // over until it is read again; a fresh read, which could not read it, has neither.
  std::string comparable(const std::string& dump) const {
    std::string out;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
      const bool hidden = std::any_of(hidden_.begin(), hidden_.end(), [&](const std::string& path) {
        return line.starts_with(path + " | ");
      });
      if (!hidden) out += line + "\n";
    }
    return out;
  }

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

  struct Refused {
    explicit Refused(const std::string& relative) : ops(relative) {}
    UnreadableFile ops;
    fs::ScopedFileOps installed{ops};
  };

  TempDir dir_;
  std::shared_ptr<ProjectIndex> index_;
  std::unique_ptr<Refused> refused_;
  std::set<std::string> hidden_;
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
  std::string name;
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

  EXPECT_EQ(folder.comparable(dump_index(folder.index(), true)),
            folder.comparable(folder.fresh_dump()));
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

// Of the files that hold one id, the one where a save of the entity writes gives its rows, else the
// first in path order; when it goes or holds another id, the next one that still holds it takes
// over.
const Case kSameId[] = {
    {"a second file after the first in path order",
     {},
     [](Folder& f) {
       f.write(kCopyAfter, entity("abcd", "Lamp copy", "elsewhere"));
       f.watcher({kCopyAfter});
     },
     kLamp},
    {"a second file before the first in path order: the one at the id's place keeps its rows",
     {},
     [](Folder& f) {
       f.write(kCopyBefore, entity("abcd", "Lamp copy", "elsewhere"));
       f.watcher({kCopyBefore});
     },
     kLamp},
    {"two files away from the id's place: the first in path order",
     {kCopyAfter},
     [](Folder& f) {
       f.move(kLamp, kLampMoved);
       f.watcher({kLamp, kLampMoved});
     },
     kCopyAfter},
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
    {"both take one other id in one batch, the first read first",
     {kCopyAfter},
     [](Folder& f) {
       f.write(kLamp, entity("other", "Other lamp", "nowhere"));
       f.write(kCopyAfter, entity("other", "Other lamp copy", "nowhere"));
       f.watcher({kLamp, kCopyAfter});
     },
     std::nullopt},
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

// Copies a file manager makes beside an entity file sort before it; the file at the entity's own
// place gives its rows whatever sorts first, and saves of it show.
const char* const kCopyNames[] = {"entities/prop/ab/abcd (copy).json",
                                  "entities/prop/ab/abcd (1).json",
                                  "entities/prop/ab/abcd-old.json"};

std::vector<Case> copy_cases() {
  std::vector<Case> cases;
  for (const char* copy : kCopyNames) {
    const std::string name = std::string(" (") + copy + ")";
    cases.push_back({"a copy made after the open" + name,
                     {},
                     [copy](Folder& f) {
                       f.write(copy, TempDir::read(f.root() / kLamp));
                       f.watcher({copy});
                     },
                     kLamp});
    cases.push_back({"saved twice beside a copy" + name,
                     {copy},
                     [](Folder& f) {
                       f.save(kLamp, entity("abcd", "Lamp", "first save"));
                       f.save(kLamp, entity("abcd", "Lamp", "second save"));
                     },
                     kLamp});
    cases.push_back({"removed: the copy takes over" + name,
                     {copy},
                     [](Folder& f) {
                       f.remove(kLamp);
                       f.watcher({kLamp});
                     },
                     copy});
    cases.push_back({"removed, then saved again: it takes over again" + name,
                     {copy},
                     [](Folder& f) {
                       f.apply({}, {kLamp});
                       f.save(kLamp, entity("abcd", "Lamp", "back"));
                     },
                     kLamp});
    cases.push_back({"the copy moved away and back while closed" + name,
                     {copy},
                     [copy](Folder& f) {
                       f.move(copy, kCopyBefore);
                       f.open();
                       f.move(kCopyBefore, copy);
                       f.open();
                     },
                     kLamp});
  }
  cases.push_back({"only in another shard folder, then saved at its place",
                   {},
                   [](Folder& f) {
                     f.move(kLamp, kLampEarlier);
                     f.watcher({kLamp, kLampEarlier});
                     f.save(kLamp, entity("abcd", "Lamp", "first save"));
                     f.save(kLamp, entity("abcd", "Lamp", "second save"));
                   },
                   kLamp});
  cases.push_back({"saved at its place, then removed there: the other shard takes over",
                   {kLampMoved},
                   [](Folder& f) {
                     f.save(kLamp, entity("abcd", "Lamp", "saved"));
                     f.apply({}, {kLamp});
                   },
                   kLampMoved});
  cases.push_back({"its template changed: the file is no longer where a save writes it",
                   {kCopyBefore},
                   [](Folder& f) {
                     f.write(kLamp, R"({"id":"abcd","template":"light","properties":{}})");
                     f.watcher({kLamp});
                   },
                   kCopyBefore});
  return cases;
}
INSTANTIATE_TEST_SUITE_P(Copies, EntityHolders, ::testing::ValuesIn(copy_cases()));

// How each way of hiding a file is named in a case.
std::string hidden_name(Folder::Hidden how) {
  return how == Folder::Hidden::kLinkedOut ? " (a link out of the project)" : " (refused)";
}

// A holder that cannot be read never stands in the way of the next one that can: the file at an
// id's own place `own`, a copy beside it (which sorts first) and `other` hold the id, and the copy
// turns unreadable in each way; `other` gives the rows in the end. Where a case reads `other`
// again, `rewrite` gives it a new text first.
template <typename C>
std::vector<C> copy_turns_unreadable(const char* own, const char* copy, const char* other,
                                     const std::function<void(Folder&)>& rewrite) {
  std::vector<C> cases;
  for (Folder::Hidden how : {Folder::Hidden::kLinkedOut, Folder::Hidden::kRefused}) {
    const std::string name = hidden_name(how);
    cases.push_back({"the copy turns unreadable, then the own file is removed" + name,
                     {copy, other},
                     [=](Folder& f) {
                       f.hide(copy, how);
                       f.watcher({copy});
                       f.remove(own);
                       f.watcher({own});
                     },
                     other});
    cases.push_back({"the copy turns unreadable unseen, then the own file is removed" + name,
                     {copy, other},
                     [=](Folder& f) {
                       f.hide(copy, how);
                       f.remove(own);
                       f.watcher({own});
                     },
                     other});
    cases.push_back({"the copy turns unreadable and the own file is removed while closed" + name,
                     {copy, other},
                     [=](Folder& f) {
                       f.hide(copy, how);
                       f.remove(own);
                       rewrite(f);
                       f.open();
                       f.open();
                     },
                     other});
    cases.push_back({"the copy gives the rows, then turns unreadable" + name,
                     {copy, other},
                     [=](Folder& f) {
                       f.remove(own);
                       f.watcher({own});
                       f.hide(copy, how);
                       f.watcher({copy});
                       rewrite(f);
                       f.watcher({other});
                     },
                     other});
  }
  return cases;
}

// The entity's own file, a copy beside it and a file in another shard folder hold its id; and a
// copy read again once it can be read takes its place back.
std::vector<Case> unreadable_cases() {
  constexpr const char* kCopy = "entities/prop/ab/abcd (copy).json";
  std::vector<Case> cases = copy_turns_unreadable<Case>(kLamp, kCopy, kLampMoved, [](Folder& f) {
    f.write(kLampMoved, entity("abcd", "Lamp moved", "somewhere"));
  });
  for (Folder::Hidden how : {Folder::Hidden::kLinkedOut, Folder::Hidden::kRefused}) {
    const std::string name = hidden_name(how);
    cases.push_back(
        {"the copy gives, turns unreadable and is readable again at the next open" + name,
         {kCopy, kLampMoved},
         [how](Folder& f) {
           f.remove(kLamp);
           f.watcher({kLamp});
           f.hide(kCopy, how);
           f.watcher({kCopy});
           f.show(kCopy, how);
           f.open();
         },
         kCopy});
    cases.push_back({"the only other holder turns unreadable, then the own file is removed" + name,
                     {kCopy},
                     [how](Folder& f) {
                       f.hide(kCopy, how);
                       f.watcher({kCopy});
                       f.remove(kLamp);
                       f.watcher({kLamp});
                     },
                     std::nullopt});
    cases.push_back({"the own file turns unreadable: the one in another shard takes over" + name,
                     {kLampMoved},
                     [how](Folder& f) {
                       f.hide(kLamp, how);
                       f.watcher({kLamp});
                     },
                     kLampMoved});
  }
  return cases;
}
INSTANTIATE_TEST_SUITE_P(Unreadable, EntityHolders, ::testing::ValuesIn(unreadable_cases()));

// Many files that hold one id, each given its own in one batch and then all given the one id
// back: each file read again takes over from the one before it, and the depth of that never
// grows with the number of files (STORLOOM_HOLDERS_FILES sets how many).
TEST(ManyHolders, OneIdHeldByManyFilesInTurn) {
  FixedClock clock;
  fs::ScopedWallClock pinned{clock};
  const std::size_t files = storloom::testing::count_from_env("STORLOOM_HOLDERS_FILES", 1200);
  Folder folder;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < files; ++i) {
    const std::string id = "m" + std::to_string(i);
    paths.push_back("entities/prop/" + id.substr(0, 2) + "/" + id + ".json");
    folder.write(paths.back(), entity("one", "Many", "nowhere"));
  }
  folder.open();
  for (std::size_t i = 0; i < files; ++i) {
    folder.write(paths[i], entity("m" + std::to_string(i), "Many", "nowhere"));
  }
  folder.watcher(paths);
  EXPECT_EQ(dump_index(folder.index(), true), folder.fresh_dump());

  std::vector<std::string> backwards(paths.rbegin(), paths.rend());
  for (const std::string& path : backwards) folder.write(path, entity("one", "Many", "again"));
  folder.watcher(backwards);
  EXPECT_EQ(dump_index(folder.index(), true), folder.fresh_dump());
  EXPECT_EQ(texts(folder.index(), "SELECT path FROM entities WHERE id = 'one'").size(), 1u);
}

// Script files that hold one document id, and scene files beside them: the same rule as for
// entities, through the documents row and the script's search rows.
constexpr const char* kScript = "scripts/sc3.script.json";
constexpr const char* kScriptCopy = "scripts/sc4.script.json";
constexpr const char* kScriptBefore = "scripts/aa.script.json";
constexpr const char* kSceneOfId = "graphs/sc3/loose.json";

std::string script(const std::string& id, const std::string& words) {
  return R"({"id":")" + id +
         R"(","kind":"script","title":"Three","doc":{"type":"doc","content":[)"
         R"({"type":"action","attrs":{"id":"l1"},"content":[{"type":"text","text":")" +
         words + R"("}]}]}})";
}

struct ScriptCase {
  std::string name;
  std::vector<const char*> copies;  // files that hold sc3's text beside it before the open
  std::function<void(Folder&)> change;
  std::optional<std::string> sc3_from;  // the file that gives the documents row of sc3 after
};
void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

class ScriptHolders : public ::testing::TestWithParam<ScriptCase> {
 protected:
  FixedClock clock_;
  fs::ScopedWallClock pinned_{clock_};
};

TEST_P(ScriptHolders, TheLiveIndexAnswersWhatAFreshReadAnswers) {
  const ScriptCase& c = GetParam();
  Folder folder;
  folder.write(kScript, script("sc3", "original words"));
  for (const char* copy : c.copies) folder.write(copy, script("sc3", "copied words"));
  folder.open();
  c.change(folder);

  EXPECT_EQ(folder.comparable(dump_index(folder.index(), true)),
            folder.comparable(folder.fresh_dump()));
  const std::vector<std::string> given =
      texts(folder.index(), "SELECT path FROM documents WHERE id = 'sc3'");
  if (c.sc3_from) {
    EXPECT_EQ(given, std::vector<std::string>{*c.sc3_from});
  } else {
    EXPECT_EQ(given, std::vector<std::string>{});
  }
  // Only the file that gives the document's row gives its lines.
  const std::vector<std::string> lines =
      texts(folder.index(),
            "SELECT DISTINCT r.unit FROM search_index s JOIN search_rows r ON r.row = s.rowid "
            "WHERE s.kind = 'script-element' AND json_extract(s.location, '$.script') = 'sc3'");
  if (c.sc3_from && c.sc3_from->starts_with("scripts/")) {
    EXPECT_EQ(lines.size(), 1u);
  } else {
    EXPECT_EQ(lines, std::vector<std::string>{});
  }
}

const ScriptCase kScripts[] = {
    {"an outside copy, then a save",
     {},
     [](Folder& f) {
       f.write(kScriptCopy, script("sc3", "copied words"));
       f.watcher({kScriptCopy});
       f.save(kScript, script("sc3", "saved words"));
     },
     kScript},
    {"a copy before it in path order, then two saves",
     {kScriptBefore},
     [](Folder& f) {
       f.save(kScript, script("sc3", "first save"));
       f.save(kScript, script("sc3", "second save"));
     },
     kScript},
    {"moved, the watcher reading the new path first",
     {},
     [](Folder& f) {
       f.move(kScript, kScriptCopy);
       f.watcher({kScriptCopy, kScript});
     },
     kScriptCopy},
    {"moved, the watcher reading the old path first",
     {},
     [](Folder& f) {
       f.move(kScript, kScriptCopy);
       f.watcher({kScript, kScriptCopy});
     },
     kScriptCopy},
    {"deleted by the app: the copy takes over",
     {kScriptCopy},
     [](Folder& f) { f.apply({}, {kScript}); },
     kScriptCopy},
    {"removed outside, then saved again",
     {kScriptCopy},
     [](Folder& f) {
       f.remove(kScript);
       f.watcher({kScript});
       f.save(kScript, script("sc3", "back"));
     },
     kScript},
    {"the copy removed: the script keeps its rows",
     {kScriptCopy},
     [](Folder& f) {
       f.remove(kScriptCopy);
       f.watcher({kScriptCopy});
     },
     kScript},
    {"both removed, the copy first",
     {kScriptCopy},
     [](Folder& f) {
       f.remove(kScript);
       f.remove(kScriptCopy);
       f.watcher({kScriptCopy, kScript});
     },
     std::nullopt},
    {"both removed, the script first",
     {kScriptCopy},
     [](Folder& f) {
       f.remove(kScript);
       f.remove(kScriptCopy);
       f.watcher({kScript, kScriptCopy});
     },
     std::nullopt},
    {"it takes another id: the copy takes over",
     {kScriptCopy},
     [](Folder& f) {
       f.write(kScript, script("other", "other words"));
       f.watcher({kScript});
     },
     kScriptCopy},
    {"removed and the copy changed while closed",
     {kScriptCopy, kScriptBefore},
     [](Folder& f) {
       f.remove(kScript);
       f.write(kScriptCopy, script("sc3", "changed words"));
       f.open();
     },
     kScriptBefore},
    {"a scene of the same id: its files are at their place first",
     {},
     [](Folder& f) {
       f.write(kSceneOfId, R"({"title":"Scene three","nodes":[]})");
       f.watcher({kSceneOfId});
       f.save(kScript, script("sc3", "saved words"));
     },
     kSceneOfId},
    {"the scene of the same id removed: the script takes over",
     {},
     [](Folder& f) {
       f.write(kSceneOfId, R"({"title":"Scene three","nodes":[]})");
       f.watcher({kSceneOfId});
       f.remove(kSceneOfId);
       f.watcher({kSceneOfId});
     },
     kScript},
    {"two files of a scene that hold one edge id, one removed",
     {},
     [](Folder& f) {
       const char* edge = R"({"nodes":[],"edges":[{"id":"e1","source":"a","target":"b"}]})";
       f.write("graphs/g/loose.json", edge);
       f.write("graphs/g/seq-a.json", edge);
       f.watcher({"graphs/g/seq-a.json", "graphs/g/loose.json"});
       f.remove("graphs/g/loose.json");
       f.watcher({"graphs/g/loose.json"});
     },
     kScript},
};
INSTANTIATE_TEST_SUITE_P(SameId, ScriptHolders, ::testing::ValuesIn(kScripts));

// The script, a copy beside it and another file that holds its id: the other's lines can be found.
std::vector<ScriptCase> unreadable_script_cases() {
  return copy_turns_unreadable<ScriptCase>(
      kScript, "scripts/sc3 (copy).script.json", kScriptCopy,
      [](Folder& f) { f.write(kScriptCopy, script("sc3", "changed words")); });
}
INSTANTIATE_TEST_SUITE_P(Unreadable, ScriptHolders, ::testing::ValuesIn(unreadable_script_cases()));

// A script read again underneath its own read (settling its id reads the file listed first, finds
// it gone and goes on to the next, the one being read) keeps the lines that read wrote.
TEST(ScriptReadAgain, UnderneathItsOwnReadItKeepsItsLines) {
  FixedClock clock;
  fs::ScopedWallClock pinned{clock};
  Folder folder;
  folder.write(kScript, script("sc3", "original words"));
  folder.write(kScriptCopy, script("sc3", "copied words"));
  folder.open();
  // No sequence of reads leaves the id without rows while the script is listed first; its rows
  // are taken out by hand so that the copy's read has to settle the id.
  {
    const std::string unit = json::value_to_string(paths::unit_for_path(kScript).value());
    auto db = folder.index().lock();
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(run_texts(**db,
                          "DELETE FROM search_index WHERE rowid IN "
                          "(SELECT row FROM search_rows WHERE unit = ?1)",
                          {unit}));
    ASSERT_TRUE(run_texts(**db, "DELETE FROM search_rows WHERE unit = ?1", {unit}));
    ASSERT_TRUE(run_texts(**db, "DELETE FROM documents WHERE id = ?1", {"sc3"}));
  }
  folder.remove(kScript);
  folder.write(kScriptCopy, script("sc3", "changed words"));
  folder.watcher({kScriptCopy});

  EXPECT_EQ(texts(folder.index(), "SELECT path FROM documents WHERE id = 'sc3'"),
            std::vector<std::string>{kScriptCopy});
  EXPECT_EQ(texts(folder.index(),
                  "SELECT body FROM search_index WHERE search_index MATCH 'changed' AND "
                  "kind = 'script-element'"),
            std::vector<std::string>{"changed words"});
  EXPECT_EQ(dump_index(folder.index(), true), folder.fresh_dump());
}

}  // namespace
}  // namespace storloom::index::ingest
