#include "index/open_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/file_ops.h"
#include "fs/sqlite_route.h"
#include "index/marker.h"
#include "index/schema.h"
#include "paths/project_root.h"
#include "support/file_fakes.h"
#include "support/folder_swap.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace storloom::index {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

const std::vector<std::string> kTables = {"documents",    "edges",      "entities", "files",
                                          "holders",      "meta",       "peaks",    "refs",
                                          "search_index", "search_rows"};

std::int64_t scalar(Database& db, std::string_view sql) {
  auto statement = db.prepare(sql);
  EXPECT_TRUE(statement.has_value()) << (statement ? "" : statement.error().to_text());
  auto row = statement->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  return statement->integer(0);
}

std::vector<std::string> user_tables(Database& db) {
  std::vector<std::string> names;
  auto statement = db.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'search_index_%' "
      "AND name NOT LIKE 'sqlite_%' ORDER BY name");
  while (*statement->step()) names.push_back(statement->text(0));
  return names;
}

std::int64_t total_rows(Database& db) {
  std::int64_t total = 0;
  for (const std::string& table : kTables) {
    total += scalar(db, "SELECT count(*) FROM " + table);
  }
  return total;
}

// Writes one row into each table a rebuild must empty, and the completeness marker.
void fill(Database& db) {
  ASSERT_TRUE(db.exec(R"sql(
    INSERT INTO entities (id, template, display_name, partition, revision, updated_at, path)
      VALUES ('e1', 'character', 'Ada', 'entities:character', '1:1', 1, 'entities/character/e1/e1.json');
    INSERT INTO documents VALUES ('g1', 'graph-loose', 'Intro', '1:1', 1, 'graphs/g1/loose.json');
    INSERT INTO search_index (title, body, kind, unit, location, partition, context)
      VALUES ('Ada', 'pilot', 'entity', '{}', '{}', 'entities:character', NULL);
    INSERT INTO search_rows VALUES (1, '{}', NULL);
    INSERT INTO refs VALUES ('{}', 'Ada', 'friend', 'e2', '{}');
    INSERT INTO edges (graph, id, source, target, unit) VALUES ('g1', 'x', 'a', 'b', '{}');
    INSERT INTO files VALUES ('graphs/g1/loose.json', '1:1');
    INSERT INTO holders VALUES ('entities/character/e1/e1.json', 'entity', 'e1', 1, 1);
    INSERT INTO peaks VALUES ('take', 'en', 256, 0, 'f', 1, 48000, 10, 'wav', x'00');
    INSERT INTO meta VALUES ('complete', '1');
  )sql")
                  .has_value());
}

class OpenIndex : public ::testing::Test {
 protected:
  stdfs::path cache() const { return dir_.path() / ".storloom" / "cache"; }
  stdfs::path db_file() const { return cache() / "index.db"; }
  TempDir dir_;
};

TEST_F(OpenIndex, FirstOpenCreatesTheFolderTheTablesAndTheVersion) {
  auto db = open_index(dir_.path());
  ASSERT_TRUE(db.has_value()) << db.error().to_text();
  EXPECT_TRUE(stdfs::is_regular_file(db_file()));
  EXPECT_EQ(scalar(*db, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(user_tables(*db), kTables);
  EXPECT_EQ(total_rows(*db), 0);
  EXPECT_FALSE(*is_complete(*db));
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(mode->text(0), "wal");
  EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), 1);
}

TEST_F(OpenIndex, TheSameVersionKeepsEveryRowAndTheMarker) {
  {
    auto db = open_index(dir_.path());
    ASSERT_TRUE(db.has_value());
    fill(*db);
  }
  auto db = open_index(dir_.path());
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(total_rows(*db), static_cast<std::int64_t>(kTables.size()));
  EXPECT_TRUE(*is_complete(*db));
}

// The full-text table's merge setting is kept in the table: an index made without it (by a build
// before the setting) gets it at its next open, and one that has it keeps it, rows and all.
TEST_F(OpenIndex, EveryOpenGivesTheSearchTableItsMergeSetting) {
  const std::string setting = "SELECT count(*) FROM search_index_config WHERE k = 'automerge'";
  {
    auto db = open_index(dir_.path());
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(scalar(*db, setting + " AND v = 16"), 1);
    fill(*db);
    ASSERT_TRUE(db->exec("DELETE FROM search_index_config WHERE k = 'automerge'"));
  }
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    auto db = open_index(dir_.path());
    ASSERT_TRUE(db.has_value()) << db.error().to_text();
    EXPECT_EQ(scalar(*db, setting), 1);
    EXPECT_EQ(scalar(*db, setting + " AND v = 16"), 1);
    EXPECT_EQ(total_rows(*db), static_cast<std::int64_t>(kTables.size()));
  }
}

// A version left by an older or a newer build is dropped whole, the peaks cache included, and
// the missing marker makes the next pass a full read.
TEST_F(OpenIndex, AnotherVersionIsRebuiltEmpty) {
  for (std::int64_t other : {kSchemaVersion - 1, kSchemaVersion + 1, std::int64_t{-1}}) {
    SCOPED_TRACE(other);
    {
      auto db = open_index(dir_.path());
      ASSERT_TRUE(db.has_value());
      fill(*db);
      ASSERT_TRUE(db->exec(("PRAGMA user_version = " + std::to_string(other)).c_str()));
    }
    auto db = open_index(dir_.path());
    ASSERT_TRUE(db.has_value()) << db.error().to_text();
    EXPECT_EQ(scalar(*db, "PRAGMA user_version"), kSchemaVersion);
    EXPECT_EQ(user_tables(*db), kTables);
    EXPECT_EQ(total_rows(*db), 0);
    EXPECT_FALSE(*is_complete(*db));
    EXPECT_FALSE(stdfs::exists(cache() / "index.db.damaged"));
  }
}

// An older layout of a table is replaced, not kept because a table of that name exists.
TEST_F(OpenIndex, ARebuildReplacesATableOfAnOlderShape) {
  stdfs::create_directories(cache());
  {
    auto db = Database::open(db_file());
    ASSERT_TRUE(
        db->exec("CREATE TABLE entities (id TEXT PRIMARY KEY, name TEXT);"
                 "INSERT INTO entities VALUES ('e1', 'Ada');"
                 "PRAGMA user_version = 9;"));
  }
  auto db = open_index(dir_.path());
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM pragma_table_info('entities')"), 11);
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM entities"), 0);
}

struct DamageCase {
  const char* name;
  // Files of the cache folder before the open; a name ending in "/" is a folder.
  std::vector<std::string> present;
  // The files expected as "<name>.damaged" afterwards, each with its content unchanged.
  std::vector<std::string> set_aside;
};

TEST_F(OpenIndex, ADamagedDatabaseIsSetAsideWithItsCompanions) {
  const std::vector<DamageCase> cases = {
      {"a text file alone", {"index.db"}, {"index.db"}},
      // SQLite cannot even open a folder, so it never touches the companions.
      {"a folder with companions",
       {"index.db/", "index.db-wal", "index.db-shm"},
       {"index.db", "index.db-wal", "index.db-shm"}},
      {"a folder with only a write-ahead log",
       {"index.db/", "index.db-wal"},
       {"index.db", "index.db-wal"}},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path folder = dir.path() / ".storloom" / "cache";
    for (std::string name : c.present) {
      if (name.ends_with('/')) name.pop_back(), name += "/inside";
      dir.write(".storloom/cache/" + name, "damaged " + name + "\n");
    }
    auto db = open_index(dir.path());
    ASSERT_TRUE(db.has_value()) << db.error().to_text();
    EXPECT_EQ(scalar(*db, "PRAGMA user_version"), kSchemaVersion);
    EXPECT_EQ(user_tables(*db), kTables);
    for (const char* name : {"index.db", "index.db-wal", "index.db-shm"}) {
      const bool aside = std::ranges::find(c.set_aside, name) != c.set_aside.end();
      const stdfs::path moved = folder / (std::string(name) + ".damaged");
      EXPECT_EQ(stdfs::exists(moved), aside) << name;
      if (aside && stdfs::is_regular_file(moved)) {
        EXPECT_EQ(TempDir::read(moved), "damaged " + std::string(name) + "\n");
      }
    }
    EXPECT_TRUE(stdfs::is_regular_file(folder / "index.db.damaged" / "inside") ||
                stdfs::is_regular_file(folder / "index.db.damaged"));
  }
}

// The set-asides of the index in the cache folder, by name.
std::vector<std::string> set_asides(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".damaged") != std::string::npos) names.push_back(name);
  }
  std::ranges::sort(names);
  return names;
}

// Damage found on every open keeps one copy of the index, the later one: the earlier is replaced.
TEST_F(OpenIndex, DamageFoundTwiceKeepsOneCopyTheLaterOne) {
  for (const std::string damage : {"damage found first\n", "damage found again\n"}) {
    SCOPED_TRACE(damage);
    dir_.write(".storloom/cache/index.db", damage);
    auto db = open_index(dir_.path());
    ASSERT_TRUE(db.has_value()) << db.error().to_text();
    EXPECT_EQ(user_tables(*db), kTables);
    EXPECT_EQ(TempDir::read(cache() / "index.db.damaged"), damage);
    EXPECT_EQ(set_asides(cache()), std::vector<std::string>{"index.db.damaged"});
  }
}

// Damage found again takes the first name it can rename over: an earlier set-aside that is a file
// or a link is replaced (the link itself; what it leads to is left as it was), however many there
// are, and a folder, even an empty one, is passed over and keeps what it held. Every other
// earlier set-aside stays as it was.
TEST_F(OpenIndex, DamageFoundAgainReplacesAnEarlierFileAndPassesOverAFolder) {
  enum class Earlier { kFile, kLink, kFolder, kEmptyFolder };
  using Entries = std::vector<std::pair<std::string, Earlier>>;
  struct EarlierCase {
    const char* name;
    // The entries set aside before.
    Entries earlier;
    // The name the damaged file takes.
    const char* next;
  };
  Entries every_name;
  for (int number = 1; number < 100; ++number) {
    every_name.emplace_back(
        "index.db.damaged" + (number > 1 ? "-" + std::to_string(number) : std::string()),
        Earlier::kFile);
  }
  const std::vector<EarlierCase> cases = {
      {"a file", {{"index.db.damaged", Earlier::kFile}}, "index.db.damaged"},
      {"a link", {{"index.db.damaged", Earlier::kLink}}, "index.db.damaged"},
      {"a folder", {{"index.db.damaged", Earlier::kFolder}}, "index.db.damaged-2"},
      {"an empty folder", {{"index.db.damaged", Earlier::kEmptyFolder}}, "index.db.damaged-2"},
      {"a folder and a file",
       {{"index.db.damaged", Earlier::kFolder}, {"index.db.damaged-2", Earlier::kFile}},
       "index.db.damaged-2"},
      {"every name taken by a file", every_name, "index.db.damaged"},
  };
  for (const EarlierCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path folder = dir.path() / ".storloom" / "cache";
    const stdfs::path outside = dir.write("outside", "led to\n");
    std::vector<std::string> expected = {c.next};
    for (const auto& [name, earlier] : c.earlier) {
      if (name != c.next) expected.push_back(name);
      switch (earlier) {
        case Earlier::kFile:
          dir.write(".storloom/cache/" + name, "earlier " + name + "\n");
          break;
        case Earlier::kLink:
          stdfs::create_directories(folder);
          stdfs::create_symlink(outside, folder / name);
          break;
        case Earlier::kFolder:
          dir.write(".storloom/cache/" + name + "/inside", "earlier " + name + "\n");
          break;
        case Earlier::kEmptyFolder:
          stdfs::create_directories(folder / name);
          break;
      }
    }
    std::ranges::sort(expected);
    dir.write(".storloom/cache/index.db", "damage found again\n");
    auto db = open_index(dir.path());
    ASSERT_TRUE(db.has_value()) << db.error().to_text();
    EXPECT_EQ(user_tables(*db), kTables);
    EXPECT_EQ(TempDir::read(folder / c.next), "damage found again\n");
    EXPECT_EQ(set_asides(folder), expected);
    for (const auto& [name, earlier] : c.earlier) {
      if (name == c.next) continue;
      SCOPED_TRACE(name);
      if (earlier == Earlier::kFile) {
        EXPECT_EQ(TempDir::read(folder / name), "earlier " + name + "\n");
      }
      if (earlier == Earlier::kFolder) {
        EXPECT_EQ(TempDir::read(folder / name / "inside"), "earlier " + name + "\n");
      }
      if (earlier == Earlier::kEmptyFolder) EXPECT_TRUE(stdfs::is_empty(folder / name));
    }
    EXPECT_EQ(TempDir::read(outside), "led to\n");
  }
}

// A damaged file whose every set-aside name is taken by a folder cannot be moved: the rename fails
// and names the file, and the renames before it stay done. (SQLite itself removes a write-ahead
// log it cannot read, so the shared-memory file is the one blocked.)
TEST_F(OpenIndex, AFailingSetAsideRenameFailsTheOpenAndKeepsEarlierRenames) {
  dir_.write(".storloom/cache/index.db", "garbage");
  dir_.write(".storloom/cache/index.db-shm", "garbage shm");
  dir_.write(".storloom/cache/index.db-shm.damaged/keep", "x");
  for (int number = 2; number < 100; ++number) {
    dir_.write(".storloom/cache/index.db-shm.damaged-" + std::to_string(number) + "/keep", "x");
  }
  auto db = open_index(dir_.path());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind(), ErrorKind::kInternal);
  EXPECT_EQ(
      db.error().message(),
      "StorLoom could not set aside \u201c.storloom/cache/index.db-shm\u201d, which is in its "
      "way. Move it out of the project folder, then open the project again.");
  EXPECT_EQ(TempDir::read(cache() / "index.db.damaged"), "garbage");
  EXPECT_EQ(TempDir::read(cache() / "index.db-shm"), "garbage shm");
}

TEST_F(OpenIndex, ACacheFolderThatCannotBeMadeFailsAsAFileError) {
  dir_.write(".storloom", "a file where the folder belongs");
  auto db = open_index(dir_.path());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind(), ErrorKind::kInternal);
  EXPECT_FALSE(db.error().detail("cause").is_null());
  EXPECT_EQ(db.error().message(), "StorLoom could not read that file.");
}

// Another process holding the file is not damage: nothing is renamed and the open fails with
// the database message.
TEST_F(OpenIndex, ABusyDatabaseFailsWithoutBeingSetAside) {
  stdfs::create_directories(cache());
  auto holder = Database::open(db_file());
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(
      holder->exec("PRAGMA journal_mode = DELETE; CREATE TABLE t (x);"
                   "BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);"));
  auto db = open_index(dir_.path(), OpenSettings{.busy_timeout_ms = 20});
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error(),
            CommandError::from_sqlite(std::string(db.error().detail("cause").get<std::string>())));
  EXPECT_FALSE(stdfs::exists(cache() / "index.db.damaged"));
  ASSERT_TRUE(holder->exec("COMMIT"));
  EXPECT_TRUE(open_index(dir_.path()).has_value());
}

// A project received or unpacked with links among its own folders: a link at .storloom or at the
// cache folder refuses the open as the project's open, wherever it leads, and is left as it was; a
// link under the name of the database or a companion is set aside itself, and the index opens.
// Either way nothing is made where the link leads.
TEST(OpenIndexLinks, ALinkOnTheWayRefusesTheOpenOrIsSetAsideAndMakesNothingWhereItLeads) {
  struct LinkCase {
    const char* link;
    // Whether the link leads to the outside folder itself, or to a name missing in it.
    bool to_folder;
    bool set_aside;
  };
  const std::vector<LinkCase> cases{
      {".storloom", true, false},
      {".storloom/cache", true, false},
      {".storloom/cache/index.db", false, true},
      {".storloom/cache/index.db", true, true},
      {".storloom/cache/index.db-wal", false, true},
      {".storloom/cache/index.db-shm", false, true},
      {".storloom/cache/index.db-journal", true, true},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(std::string(c.link) + (c.to_folder ? " to a folder" : " to a missing name"));
    TempDir dir;
    const auto [root, outside] = testing::link_out_of_project(dir, c.link, c.to_folder);
    const stdfs::path target = stdfs::read_symlink(root / c.link);
    auto db = open_index(root);
    if (c.set_aside) {
      ASSERT_TRUE(db.has_value()) << db.error().to_text();
      EXPECT_EQ(user_tables(*db), kTables);
      EXPECT_EQ(stdfs::read_symlink(root / (std::string(c.link) + ".damaged")), target);
      EXPECT_FALSE(stdfs::is_symlink(root / c.link));
    } else {
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error(), paths::root_open_error(
                                std::make_error_code(std::errc::too_many_symbolic_link_levels)));
      EXPECT_EQ(db.error().message(),
                "StorLoom could not open that project folder. Check that the folder is still "
                "where it was.");
      EXPECT_EQ(stdfs::read_symlink(root / c.link), target);
    }
    EXPECT_TRUE(stdfs::is_empty(outside));
  }
}

// A named pipe or a socket under the name of the database or a companion, the database there
// (else the pipe takes its name): it is set aside before SQLite reaches the name, and the index
// opens. Beside a whole database the rows are kept; in the database's own place the index is new.
// The test holds each pipe open at both ends, so an open that reached it fails rather than waits.
TEST_F(OpenIndex, APipeOrSocketUnderADatabaseNameIsSetAside) {
  struct OddCase {
    const char* name;
    bool pipe;
  };
  const std::vector<OddCase> cases{
      {"index.db-journal", true}, {"index.db-wal", true},      {"index.db-shm", true},
      {"index.db", true},         {"index.db-journal", false}, {"index.db", false},
  };
  for (const OddCase& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(cache());
    {
      auto db = open_index(dir_.path());
      ASSERT_TRUE(db.has_value());
      fill(*db);
    }
    const stdfs::path odd = cache() / c.name;
    stdfs::remove(odd);
    const testing::HeldSpecialFile special(odd, c.pipe);
    ASSERT_TRUE(special.made());
    auto opened = open_index(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_text();
    const bool database = std::string_view(c.name) == "index.db";
    EXPECT_EQ(total_rows(*opened) == 0, database);
    EXPECT_EQ(stdfs::symlink_status(cache() / (std::string(c.name) + ".damaged")).type(),
              c.pipe ? stdfs::file_type::fifo : stdfs::file_type::socket);
  }
}

// The cache folder moved away and another folder put in its place right after it is held: SQLite
// reaches its files in the folder held, and the open is refused, so nothing is made in the folder
// put there.
TEST_F(OpenIndex, ACacheFolderSwappedWhileItOpensGetsNothingWritten) {
  const stdfs::path other = dir_.path() / "other";
  stdfs::create_directories(other);
  testing::ScriptedOps ops;
  bool swapped = false;
  ops.after_open_beneath = [&](const stdfs::path& relative) {
    if (swapped || relative != "cache") return;
    swapped = true;
    stdfs::rename(cache(), dir_.path() / ".storloom" / "cache-held");
    stdfs::rename(other, cache());
  };
  {
    fs::ScopedFileOps installed(ops);
    auto failed = open_index(dir_.path());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), paths::root_open_error(
                                  std::make_error_code(std::errc::too_many_symbolic_link_levels)));
  }
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(stdfs::is_empty(cache()));
}

// A link to a folder outside put in place of the cache folder around SQLite's file operations:
// around its open of the index's file and put back as soon as that returns, left in place from
// that open on, or around every file operation of an open, a write, a checkpoint and a close.
// Nothing is made or written outside, and every row put before is there in the next session.
TEST_F(OpenIndex, ACacheFolderSwappedForALinkAroundSqlitesFileOperationsGetsNothing) {
  enum class Swap { kAroundTheOpen, kLeftFromTheOpen, kAroundEach };
  struct SwapCase {
    const char* name;
    Swap swap;
    // Whether the index opens (the folder is back where the project names it when it looks).
    bool opens;
  };
  const std::vector<SwapCase> cases{
      {"around the open", Swap::kAroundTheOpen, true},
      {"left from the open", Swap::kLeftFromTheOpen, false},
      {"around each operation", Swap::kAroundEach, true},
  };
  const stdfs::path outside = dir_.path() / "outside";
  stdfs::create_directories(outside);
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir_.path() / ".storloom");
    {
      auto db = open_index(dir_.path());
      ASSERT_TRUE(db.has_value()) << db.error().to_text();
      fill(*db);
    }
    testing::FolderSwap swap(cache(), outside);
    bool reached = false;
    {
      fs::ScopedSqliteFileHook hook([&](const fs::SqliteFileEvent& event) {
        const bool index_open =
            event.operation == "open" && stdfs::path(event.path).filename() == "index.db";
        reached = reached || index_open;
        if (c.swap == Swap::kAroundEach || (index_open && c.swap == Swap::kAroundTheOpen)) {
          event.done ? swap.put_back() : swap.swap();
        } else if (index_open && !event.done) {
          swap.swap();
        }
      });
      auto db = open_index(dir_.path());
      ASSERT_TRUE(reached);
      if (!c.opens) {
        ASSERT_FALSE(db.has_value());
        EXPECT_EQ(db.error(), paths::root_open_error(
                                  std::make_error_code(std::errc::too_many_symbolic_link_levels)));
      } else {
        ASSERT_TRUE(db.has_value()) << db.error().to_text();
        ASSERT_TRUE(db->exec("INSERT INTO meta VALUES ('during', '1')").has_value());
        ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
      }
    }
    swap.put_back();
    EXPECT_TRUE(stdfs::is_empty(outside));
    EXPECT_FALSE(stdfs::exists(cache() / "index.db.damaged"));
    auto next = open_index(dir_.path());
    ASSERT_TRUE(next.has_value()) << next.error().to_text();
    EXPECT_EQ(total_rows(*next), c.opens ? 11 : 10);
    EXPECT_EQ(scalar(*next, "SELECT count(*) FROM meta WHERE key = 'complete'"), 1);
  }
}

TEST_F(OpenIndex, TheMarkerComesAndGoes) {
  auto db = open_index(dir_.path());
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(mark_complete(*db));
  ASSERT_TRUE(mark_complete(*db));
  EXPECT_TRUE(*is_complete(*db));
  ASSERT_TRUE(clear_complete(*db));
  EXPECT_FALSE(*is_complete(*db));
}

}  // namespace
}  // namespace storloom::index
