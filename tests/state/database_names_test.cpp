// Something other than a file under the name of one of the two stores' database files, or of their
// companions: projects opened twice in a row through the real dispatcher, with a draft kept in the
// state store across both opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fs/file_ops.h"
#include "support/command_fixture.h"
#include "support/file_fakes.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace storloom {
namespace {

using json::Value;
using testing::CoreFixture;
namespace stdfs = std::filesystem;

const std::vector<std::string> kNames = {
    ".storloom/state/state.db",     ".storloom/state/state.db-journal",
    ".storloom/state/state.db-wal", ".storloom/state/state.db-shm",
    ".storloom/cache/index.db",     ".storloom/cache/index.db-journal",
    ".storloom/cache/index.db-wal", ".storloom/cache/index.db-shm",
};

// The names of the state store's file and journals, which hold its data: a link there is refused.
const std::vector<std::string> kStoreNames = {"state.db", "state.db-journal", "state.db-wal"};

enum class Entry { kFolder, kPipe, kSocket, kLinkToFile, kLinkToFolder };

class DatabaseNames : public ::testing::Test {
 protected:
  Value parse(const std::string& text) { return json::parse_strict(text).value(); }
  stdfs::path project(const std::string& name) {
    stdfs::create_directories(core_.base() / name);
    return stdfs::canonical(core_.base() / name);
  }
  testing::CallResult open(const stdfs::path& root) {
    return core_.call("storloom_open_project", Value{{"path", root.string()}});
  }
  Value drafts() { return parse(core_.call("storloom_drafts_list").ok()); }
  void put_draft() {
    const Value draft{
        {"unit", "scene-1"}, {"content", "kept words"}, {"capturedAt", 1700000000000}};
    EXPECT_EQ(core_.call("storloom_draft_put", Value{{"draft", draft}}).ok(), "null");
  }
  void close() { core_.call("storloom_close_project").ok(); }

  CoreFixture core_;
};

// Every entry below `folder`, as paths relative to it, in order.
std::vector<std::string> listing(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    names.push_back(entry.path().lexically_relative(folder).string());
  }
  std::ranges::sort(names);
  return names;
}

// What stands under the name while the project opens: a folder with a file in it, a pipe held
// open at both ends (an open that reached it would fail rather than wait), a bound socket, or a
// link to a file or to a folder with a file in it, both in the folder `outside` beside the
// project.
struct Placed {
  Placed(const stdfs::path& path, Entry entry, const stdfs::path& outside) {
    stdfs::create_directories(path.parent_path());
    stdfs::remove(path);
    switch (entry) {
      case Entry::kFolder:
        stdfs::create_directories(path);
        std::ofstream(path / "inside") << "left here\n";
        break;
      case Entry::kPipe:
      case Entry::kSocket:
        special.emplace(path, entry == Entry::kPipe);
        break;
      case Entry::kLinkToFile:
      case Entry::kLinkToFolder:
        stdfs::create_directories(outside / "folder");
        std::ofstream(outside / "folder" / "inside") << "outside\n";
        std::ofstream(outside / "file") << "an outside file\n";
        target = outside / (entry == Entry::kLinkToFile ? "file" : "folder");
        stdfs::create_symlink(target, path);
        break;
    }
  }
  bool made(const stdfs::path& path) const {
    if (special) return special->made();
    return target.empty() ? stdfs::is_directory(path) : stdfs::is_symlink(path);
  }
  std::optional<testing::HeldSpecialFile> special;
  // Where a link leads.
  stdfs::path target;
};

stdfs::file_type type_of(Entry entry) {
  switch (entry) {
    case Entry::kFolder:
      return stdfs::file_type::directory;
    case Entry::kPipe:
      return stdfs::file_type::fifo;
    case Entry::kSocket:
      return stdfs::file_type::socket;
    case Entry::kLinkToFile:
    case Entry::kLinkToFolder:
      return stdfs::file_type::symlink;
  }
  return stdfs::file_type::none;
}

// Each of the eight names, each kind of entry but a link under the state store's file or journals
// (refused, below): both opens succeed, the entry is set aside with what it held, and the draft
// put before is listed after both, except where the entry took the place of the state store's own
// file: that store starts empty, and a draft put then is kept by the second open. A link is moved
// itself, still leading where it led, and nothing where it leads is changed or added.
TEST_F(DatabaseNames, AnEntryThatIsNoFileIsSetAsideAndTheDraftsStay) {
  const std::vector<std::pair<Entry, const char*>> entries = {
      {Entry::kFolder, "folder"},
      {Entry::kPipe, "pipe"},
      {Entry::kSocket, "socket"},
      {Entry::kLinkToFile, "link to a file outside"},
      {Entry::kLinkToFolder, "link to a folder outside"}};
  int count = 0;
  for (const auto& [entry, entry_name] : entries) {
    for (const std::string& name : kNames) {
      SCOPED_TRACE(std::string(entry_name) + " at " + name);
      const bool link = entry == Entry::kLinkToFile || entry == Entry::kLinkToFolder;
      const bool store_name = std::ranges::any_of(kStoreNames, [&](const std::string& store) {
        return name == ".storloom/state/" + store;
      });
      if (link && store_name) continue;
      const std::string number = std::to_string(count++);
      const stdfs::path root = project("p" + number);
      const stdfs::path outside = core_.base() / ("outside" + number);
      open(root).ok();
      put_draft();
      const Value before = drafts();
      ASSERT_EQ(before.size(), 1u);
      close();

      const bool store_file = name == ".storloom/state/state.db";
      const stdfs::path path = root / name;
      const Placed placed(path, entry, outside);
      ASSERT_TRUE(placed.made(path));
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        open(root).ok();
        if (store_file && round == 0) {
          EXPECT_EQ(drafts(), Value::array());
          put_draft();
        } else {
          EXPECT_EQ(drafts(), before);
        }
      }
      close();
      const stdfs::path aside = path.string() + ".damaged";
      EXPECT_EQ(stdfs::symlink_status(aside).type(), type_of(entry));
      if (entry == Entry::kFolder) {
        EXPECT_EQ(testing::TempDir::read(aside / "inside"), "left here\n");
      }
      if (!placed.target.empty()) {
        std::error_code unread;
        EXPECT_EQ(stdfs::read_symlink(aside, unread), placed.target);
        EXPECT_EQ(testing::TempDir::read(outside / "file"), "an outside file\n");
        EXPECT_EQ(testing::TempDir::read(outside / "folder" / "inside"), "outside\n");
        EXPECT_EQ(listing(outside), (std::vector<std::string>{"file", "folder", "folder/inside"}));
      }
    }
  }
}

// Every entry below `folder`, links not followed, each with what it holds: a file its bytes, a
// link where it leads.
std::vector<std::string> snapshot(const stdfs::path& folder) {
  std::vector<std::string> entries;
  for (const std::string& name : listing(folder)) {
    const stdfs::path path = folder / name;
    if (stdfs::is_symlink(path)) {
      entries.push_back(name + " -> " + stdfs::read_symlink(path).string());
    } else if (stdfs::is_regular_file(path)) {
      entries.push_back(name + ": " + testing::TempDir::read(path));
    } else {
      entries.push_back(name);
    }
  }
  return entries;
}

// A link under the name of the state store's file or one of its journals may lead to the store
// itself, drafts and all: it is never set aside. Every open is refused with a message that names
// the link, and nothing in the state folder or where the link leads is renamed, made or changed,
// whether the store is in its place, moved out, or moved out with a folder left in its place
// (which alone would be set aside with its companions). Once the link is gone and the store back,
// the project opens with its draft.
TEST_F(DatabaseNames, ALinkUnderAStateStoreNameIsRefusedAndChangesNothing) {
  enum class Target { kMovedStore, kFile, kFolder };
  enum class Store { kInPlace, kMovedOut, kFolderInPlace };
  struct LinkCase {
    const char* name;
    Target target;
    Store store;
  };
  const std::vector<LinkCase> cases = {
      {"state.db", Target::kMovedStore, Store::kMovedOut},
      {"state.db", Target::kFile, Store::kMovedOut},
      {"state.db", Target::kFolder, Store::kMovedOut},
      {"state.db-wal", Target::kFile, Store::kInPlace},
      {"state.db-wal", Target::kFolder, Store::kInPlace},
      {"state.db-wal", Target::kMovedStore, Store::kMovedOut},
      {"state.db-wal", Target::kFile, Store::kFolderInPlace},
      {"state.db-journal", Target::kFile, Store::kInPlace},
      {"state.db-journal", Target::kFolder, Store::kInPlace},
      {"state.db-journal", Target::kMovedStore, Store::kFolderInPlace},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const LinkCase& c = cases[i];
    const std::vector<const char*> targets = {"the moved store", "a file", "a folder"};
    const std::vector<const char*> stores = {"in place", "moved out", "a folder in its place"};
    SCOPED_TRACE(std::string(c.name) + " to " + targets[static_cast<int>(c.target)] +
                 ", the store " + stores[static_cast<int>(c.store)]);
    const stdfs::path root = project("linked" + std::to_string(i));
    const stdfs::path outside = core_.base() / ("linked-outside" + std::to_string(i));
    const stdfs::path state = root / ".storloom/state";
    open(root).ok();
    put_draft();
    const Value before = drafts();
    close();

    stdfs::create_directories(outside / "folder");
    std::ofstream(outside / "folder" / "inside") << "outside\n";
    std::ofstream(outside / "file") << "an outside file\n";
    if (c.store != Store::kInPlace) stdfs::rename(state / "state.db", outside / "state.db");
    if (c.store == Store::kFolderInPlace) {
      stdfs::create_directories(state / "state.db");
      std::ofstream(state / "state.db" / "inside") << "left here\n";
    }
    const stdfs::path target = outside / (c.target == Target::kMovedStore ? "state.db"
                                          : c.target == Target::kFile     ? "file"
                                                                          : "folder");
    ASSERT_TRUE(stdfs::exists(target));
    stdfs::remove(state / c.name);
    stdfs::create_symlink(target, state / c.name);
    const std::vector<std::string> state_before = snapshot(state);
    const std::vector<std::string> outside_before = snapshot(outside);

    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const Value error = open(root).error();
      EXPECT_EQ(error["reason"], "internal");
      EXPECT_EQ(error["message"], std::string("StorLoom could not open \u201c.storloom/state/") +
                                      c.name +
                                      "\u201d, which is a link. Put the file itself there in "
                                      "place of the link, then open the project again.");
      EXPECT_TRUE(error["cause"].is_string());
      EXPECT_EQ(snapshot(state), state_before);
      EXPECT_EQ(snapshot(outside), outside_before);
    }

    stdfs::remove(state / c.name);
    if (c.store == Store::kFolderInPlace) stdfs::remove_all(state / "state.db");
    if (c.store != Store::kInPlace) stdfs::rename(outside / "state.db", state / "state.db");
    open(root).ok();
    EXPECT_EQ(drafts(), before);
    close();
  }
}

// A folder set aside in the index's place, and later a damaged index there, found twice: the
// folder is passed over and kept as it was, the damaged file takes the next name, the later one
// replacing the earlier, and the project opens every time.
TEST_F(DatabaseNames, ALaterSetAsideKeepsAnEarlierOne) {
  const stdfs::path root = project("twice");
  const stdfs::path index = root / ".storloom/cache/index.db";
  const Placed placed(index, Entry::kFolder, {});
  ASSERT_TRUE(placed.made(index));
  open(root).ok();
  close();
  ASSERT_TRUE(stdfs::is_directory(index.string() + ".damaged"));
  for (const char garbage : {'x', 'y'}) {
    const std::string damage(4096, garbage);
    SCOPED_TRACE(garbage);
    std::ofstream(index, std::ios::binary | std::ios::trunc) << damage;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      open(root).ok();
      close();
    }
    EXPECT_EQ(testing::TempDir::read(index.string() + ".damaged/inside"), "left here\n");
    EXPECT_EQ(testing::TempDir::read(index.string() + ".damaged-2"), damage);
    EXPECT_FALSE(stdfs::exists(index.string() + ".damaged-3"));
    EXPECT_TRUE(stdfs::is_regular_file(index));
  }
}

// What cannot be set aside (here a rename the file operations fail) keeps the project shut, and
// the failure names it; the store's file is left as it was, drafts and all, and the project opens
// once the rename works.
TEST_F(DatabaseNames, AnEntryThatCannotBeSetAsideIsNamed) {
  const std::vector<std::string> names = {".storloom/state/state.db-wal",
                                          ".storloom/cache/index.db-journal"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    SCOPED_TRACE(name);
    const stdfs::path root = project("blocked" + std::to_string(i));
    open(root).ok();
    put_draft();
    const Value before = drafts();
    close();
    stdfs::create_directories(root / name / "later");
    {
      testing::ScriptedOps ops;
      ops.failing[testing::Call::kRename] = std::make_error_code(std::errc::io_error);
      const fs::ScopedFileOps installed(ops);
      for (int round = 0; round < 2; ++round) {
        const Value error = open(root).error();
        EXPECT_EQ(error["reason"], "internal");
        EXPECT_EQ(error["message"], "StorLoom could not set aside \u201c" + name +
                                        "\u201d, which is in its way. Move it out of the project "
                                        "folder, then open the project again.");
        EXPECT_TRUE(error["cause"].is_string());
      }
    }
    EXPECT_TRUE(stdfs::is_directory(root / name / "later"));
    open(root).ok();
    EXPECT_EQ(drafts(), before);
    close();
    EXPECT_TRUE(stdfs::is_directory(root / (name + ".damaged") / "later"));
  }
}

// A state store that is a whole file but no database is never set aside: the open fails with a
// message that names the store (not the index's, which promises a rebuild), every time.
TEST_F(DatabaseNames, AStoreFileThatIsNoDatabaseIsNamedAndKept) {
  const stdfs::path root = project("text");
  const std::string text(4096, 'x');
  stdfs::create_directories(root / ".storloom/state");
  std::ofstream(root / ".storloom/state/state.db", std::ios::binary) << text;
  for (int round = 0; round < 2; ++round) {
    const Value error = open(root).error();
    EXPECT_EQ(error["reason"], "internal");
    EXPECT_EQ(error["message"],
              "StorLoom could not open this project's local store, "
              "\u201c.storloom/state/state.db\u201d.");
    EXPECT_TRUE(error["cause"].is_string());
  }
  EXPECT_EQ(testing::TempDir::read(root / ".storloom/state/state.db"), text);
  EXPECT_FALSE(stdfs::exists(root / ".storloom/state/state.db.damaged"));
}

}  // namespace
}  // namespace storloom
