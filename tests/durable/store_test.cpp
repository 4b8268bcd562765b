#include "durable/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "durable/db_probe.h"
#include "durable/offline.h"
#include "durable/sql.h"
#include "fs/file_ops.h"
#include "fs/sqlite_route.h"
#include "paths/project_root.h"
#include "support/file_fakes.h"
#include "support/folder_swap.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace storloom::durable {
namespace {

using testing::DbProbe;
using testing::TempDir;
using Rows = std::vector<std::string>;

constexpr const char* kLegacyTables = R"sql(
CREATE TABLE permission_snapshot (id INTEGER PRIMARY KEY CHECK (id = 1), json TEXT NOT NULL);
CREATE TABLE offline_edits (unit TEXT PRIMARY KEY, unit_json TEXT NOT NULL,
  reserved INTEGER NOT NULL, revision TEXT NOT NULL, base_revision TEXT,
  edited_at INTEGER NOT NULL);
CREATE TABLE drafts (unit TEXT PRIMARY KEY, unit_json TEXT NOT NULL, owner_json TEXT NOT NULL,
  cause TEXT NOT NULL, captured_at INTEGER NOT NULL, revision TEXT, content TEXT);
CREATE TABLE claims (unit TEXT PRIMARY KEY, unit_json TEXT NOT NULL, lease_id TEXT NOT NULL,
  holder_json TEXT NOT NULL, acquired_at INTEGER NOT NULL, expires_at INTEGER NOT NULL);
)sql";

void write_legacy(const TempDir& project, const std::string& script) {
  std::filesystem::create_directories(project.path() / ".storloom");
  DbProbe legacy(legacy_store_path(project.path()));
  legacy.exec(script);
}

Rows table_names(DbProbe& db) {
  return db.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
}

TEST(DurableStore, FirstOpenCreatesTheStoreAndAReopenKeepsItsRows) {
  TempDir project;
  {
    auto store = open_store(project.path());
    ASSERT_TRUE(store.has_value()) << store.error().to_text();
  }
  DbProbe db(store_path(project.path()));
  EXPECT_EQ(table_names(db), (Rows{"claims", "drafts", "offline_edits", "permission_snapshot"}));
  EXPECT_EQ(db.user_version(), 1);
  EXPECT_EQ(db.rows("PRAGMA journal_mode"), Rows{"wal"});
  db.exec("INSERT INTO permission_snapshot VALUES (1, '{\"a\":1}')");

  ASSERT_TRUE(open_store(project.path()).has_value());
  EXPECT_EQ(db.rows("SELECT json FROM permission_snapshot"), Rows{"{\"a\":1}"});
  EXPECT_EQ(db.user_version(), 1);
}

TEST(DurableStore, FirstOpenCopiesTheFormerStoreButNeverItsClaims) {
  TempDir project;
  write_legacy(project, std::string(kLegacyTables) + R"sql(
    INSERT INTO permission_snapshot VALUES (1, 'former snapshot');
    INSERT INTO offline_edits VALUES ('u1', '"u1"', 1, 'r2', NULL, 10), ('u2', '"u2"', 0, 'r3', 'r1', 11);
    INSERT INTO drafts VALUES ('d1', '"d1"', '{}', 'offline-edit', 12, NULL, '{"x":1}');
    INSERT INTO claims VALUES ('c1', '"c1"', 'lease', '{}', 1, 9999999999999);
  )sql");
  // A store made by a version that never migrated: set up, but still at version 0, and
  // already holding one of the keys the former store has.
  std::filesystem::create_directories(store_path(project.path()).parent_path());
  {
    DbProbe store(store_path(project.path()));
    store.exec(kLegacyTables);
    store.exec("INSERT INTO offline_edits VALUES ('u1', '\"u1\"', 0, 'mine', NULL, 99)");
  }

  auto opened = open_store(project.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().to_text();

  DbProbe db(store_path(project.path()));
  EXPECT_EQ(db.user_version(), 1);
  EXPECT_EQ(db.rows("SELECT * FROM permission_snapshot"), Rows{"1|former snapshot"});
  EXPECT_EQ(db.rows("SELECT * FROM offline_edits ORDER BY unit"),
            (Rows{"u1|\"u1\"|0|mine|NULL|99", "u2|\"u2\"|0|r3|r1|11"}));
  EXPECT_EQ(db.rows("SELECT * FROM drafts"), Rows{"d1|\"d1\"|{}|offline-edit|12|NULL|{\"x\":1}"});
  EXPECT_EQ(db.rows("SELECT count(*) FROM claims"), Rows{"0"});
  // The former store is attached only for the copy.
  auto attached =
      (*opened)->with_connection<int>([](sqlite3* raw) -> std::expected<int, CommandError> {
        return sqlite3_db_filename(raw, "former") == nullptr ? 0 : 1;
      });
  EXPECT_EQ(attached, 0);
}

TEST(DurableStore, MigrationCopiesOnlyRealTablesOfTheFormerStore) {
  TempDir project;
  // No drafts table, and a view that merely carries the name of one.
  write_legacy(project, R"sql(
    CREATE TABLE permission_snapshot (id INTEGER PRIMARY KEY CHECK (id = 1), json TEXT NOT NULL);
    INSERT INTO permission_snapshot VALUES (1, 'snap');
    CREATE TABLE other (unit TEXT, unit_json TEXT, owner_json TEXT, cause TEXT,
      captured_at INTEGER, revision TEXT, content TEXT);
    INSERT INTO other VALUES ('v', 'v', 'v', 'v', 1, 'v', 'v');
    CREATE VIEW drafts AS SELECT * FROM other;
  )sql");

  ASSERT_TRUE(open_store(project.path()).has_value());
  DbProbe db(store_path(project.path()));
  EXPECT_EQ(db.rows("SELECT json FROM permission_snapshot"), Rows{"snap"});
  EXPECT_EQ(db.rows("SELECT count(*) FROM drafts"), Rows{"0"});
  EXPECT_EQ(db.rows("SELECT count(*) FROM offline_edits"), Rows{"0"});
}

TEST(DurableStore, AFormerStorePutBesideASetUpStoreIsIgnored) {
  TempDir project;
  ASSERT_TRUE(open_store(project.path()).has_value());
  write_legacy(project,
               std::string(kLegacyTables) + "INSERT INTO permission_snapshot VALUES (1, 'late');");
  ASSERT_TRUE(open_store(project.path()).has_value());
  DbProbe db(store_path(project.path()));
  EXPECT_EQ(db.rows("SELECT count(*) FROM permission_snapshot"), Rows{"0"});
}

TEST(DurableStore, AnUnreadableFormerStoreFailsTheOpenUntilItIsMended) {
  TempDir project;
  project.write(".storloom/index.db", "this is not a database, only some text that is long enough");

  auto failed = open_store(project.path());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::kInternal);
  EXPECT_EQ(failed.error().message(),
            "StorLoom could not read this project's former local store, "
            "\u201c.storloom/index.db\u201d.");
  EXPECT_TRUE(failed.error().detail("cause").is_string());
  {
    DbProbe db(store_path(project.path()));
    EXPECT_EQ(db.user_version(), 0);
  }

  std::filesystem::remove(legacy_store_path(project.path()));
  write_legacy(project, std::string(kLegacyTables) +
                            "INSERT INTO permission_snapshot VALUES (1, 'second try');");
  ASSERT_TRUE(open_store(project.path()).has_value());
  DbProbe db(store_path(project.path()));
  EXPECT_EQ(db.rows("SELECT json FROM permission_snapshot"), Rows{"second try"});
  EXPECT_EQ(db.user_version(), 1);
}

TEST(DurableStore, AStoreFolderThatCannotBeMadeFailsAsAFileError) {
  TempDir project;
  project.write(".storloom/state", "a file where the folder belongs");
  auto failed = open_store(project.path());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::kInternal);
  EXPECT_EQ(failed.error().message(), "StorLoom could not read that file.");
}

// A link at .storloom, at the state folder or at the former store refuses the open as the
// project's open, wherever it leads; a link under the name of the store's file or a journal
// refuses it too, naming the link, and is left where it is; a link at the "-shm" file is set
// aside itself, and the store opens. Either way nothing is made or attached where it leads.
TEST(DurableStore, ALinkOnTheWayRefusesTheOpenOrIsSetAsideAndMakesNothingWhereItLeads) {
  namespace stdfs = std::filesystem;
  enum class Outcome { kRefusedAsTheProject, kRefusedByName, kSetAside };
  struct LinkCase {
    const char* link;
    // Whether the link leads to the outside folder itself, or to a name missing in it.
    bool to_folder;
    Outcome outcome;
  };
  const std::vector<LinkCase> cases{
      {".storloom", true, Outcome::kRefusedAsTheProject},
      {".storloom/state", true, Outcome::kRefusedAsTheProject},
      {".storloom/state/state.db", false, Outcome::kRefusedByName},
      {".storloom/state/state.db", true, Outcome::kRefusedByName},
      {".storloom/state/state.db-wal", false, Outcome::kRefusedByName},
      {".storloom/state/state.db-shm", false, Outcome::kSetAside},
      {".storloom/state/state.db-shm", true, Outcome::kSetAside},
      {".storloom/state/state.db-journal", true, Outcome::kRefusedByName},
      {".storloom/index.db", false, Outcome::kRefusedAsTheProject},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(std::string(c.link) + (c.to_folder ? " to a folder" : " to a missing name"));
    TempDir dir;
    const auto [root, outside] = testing::link_out_of_project(dir, c.link, c.to_folder);
    const stdfs::path target = stdfs::read_symlink(root / c.link);
    auto opened = open_store(root);
    switch (c.outcome) {
      case Outcome::kSetAside:
        ASSERT_TRUE(opened.has_value()) << opened.error().to_text();
        opened->reset();
        EXPECT_EQ(DbProbe(store_path(root)).user_version(), 1);
        EXPECT_EQ(stdfs::read_symlink(root / (std::string(c.link) + ".damaged")), target);
        break;
      case Outcome::kRefusedByName:
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().kind(), ErrorKind::kInternal);
        EXPECT_EQ(opened.error().message(),
                  "StorLoom could not open \u201c" + std::string(c.link) +
                      "\u201d, which is a link. Put the file itself there in place of the link, "
                      "then open the project again.");
        EXPECT_EQ(stdfs::read_symlink(root / c.link), target);
        EXPECT_FALSE(stdfs::exists(root / (std::string(c.link) + ".damaged")));
        break;
      case Outcome::kRefusedAsTheProject:
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(
            opened.error(),
            paths::root_open_error(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
        EXPECT_EQ(stdfs::read_symlink(root / c.link), target);
        break;
    }
    EXPECT_TRUE(stdfs::is_empty(outside));
  }
}

// A named pipe or a socket under the name of a file SQLite opens in the store's folder, with the
// database there: it is set aside before SQLite reaches the name, and the store opens, its rows
// kept where its own file was whole. The test holds each pipe open at both ends, so an open that
// reached it fails rather than waits.
TEST(DurableStore, APipeOrSocketUnderAStoreFileNameIsSetAside) {
  namespace stdfs = std::filesystem;
  struct OddCase {
    const char* name;
    // Whether the store is set up before (else the former store is there, and is copied).
    bool set_up;
    bool pipe;
  };
  const std::vector<OddCase> cases{
      {"state.db-journal", true, true}, {"state.db-wal", true, true}, {"state.db", false, true},
      {"state.db-shm", true, false},    {"state.db", true, false},
  };
  for (const OddCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir project;
    if (c.set_up) {
      ASSERT_TRUE(open_store(project.path()).has_value());
      DbProbe(store_path(project.path()))
          .exec("INSERT INTO permission_snapshot VALUES (1, 'kept')");
    } else {
      write_legacy(project, std::string(kLegacyTables) +
                                "INSERT INTO permission_snapshot VALUES (1, 'copied');");
    }
    const stdfs::path odd = project.path() / ".storloom/state" / c.name;
    stdfs::create_directories(odd.parent_path());
    stdfs::remove(odd);
    const testing::HeldSpecialFile special(odd, c.pipe);
    ASSERT_TRUE(special.made());
    auto opened = open_store(project.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_text();
    opened->reset();
    EXPECT_EQ(stdfs::symlink_status(odd.string() + ".damaged").type(),
              c.pipe ? stdfs::file_type::fifo : stdfs::file_type::socket);
    const bool store_lost = c.set_up && std::string_view(c.name) == "state.db";
    DbProbe db(store_path(project.path()));
    EXPECT_EQ(db.rows("SELECT json FROM permission_snapshot"),
              store_lost ? Rows{} : Rows{c.set_up ? "kept" : "copied"});
  }
}

// A folder in the store's own place is set aside with every companion beside it, whole files too:
// SQLite would discard the journals it finds beside the new, empty store. Each keeps what it held,
// and nothing set aside before is replaced: unlike the index, the store is no copy of anything.
TEST(DurableStore, AFolderInTheStoresPlaceIsSetAsideWithItsCompanions) {
  namespace stdfs = std::filesystem;
  TempDir project;
  project.write(".storloom/state/state.db/inside", "a folder's file");
  project.write(".storloom/state/state.db-wal", "a journal of the store that was");
  project.write(".storloom/state/state.db-wal.damaged", "a journal set aside before");
  project.write(".storloom/state/state.db-journal", "another journal");
  ASSERT_TRUE(open_store(project.path()).has_value());
  const stdfs::path state = project.path() / ".storloom/state";
  EXPECT_EQ(TempDir::read(state / "state.db.damaged/inside"), "a folder's file");
  EXPECT_EQ(TempDir::read(state / "state.db-wal.damaged"), "a journal set aside before");
  EXPECT_EQ(TempDir::read(state / "state.db-wal.damaged-2"), "a journal of the store that was");
  EXPECT_EQ(TempDir::read(state / "state.db-journal.damaged"), "another journal");
  EXPECT_FALSE(stdfs::exists(state / "state.db-shm.damaged"));
  EXPECT_EQ(DbProbe(store_path(project.path())).user_version(), 1);
}

// The former store is read once and otherwise left alone: a pipe or socket under its names is not
// set aside, and refuses the open as the project's open, before SQLite reaches the name.
TEST(DurableStore, APipeOrSocketUnderAFormerStoreNameRefusesTheOpen) {
  namespace stdfs = std::filesystem;
  for (const bool pipe : {true, false}) {
    SCOPED_TRACE(pipe);
    TempDir project;
    write_legacy(project, kLegacyTables);
    const stdfs::path odd = project.path() / ".storloom/index.db-journal";
    const testing::HeldSpecialFile special(odd, pipe);
    ASSERT_TRUE(special.made());
    auto failed = open_store(project.path());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(),
              paths::root_open_error(std::make_error_code(std::errc::not_supported)));
    EXPECT_EQ(failed.error().message(),
              "StorLoom could not open that project folder. Check that the folder is still where "
              "it was.");
    EXPECT_EQ(stdfs::symlink_status(odd).type(),
              pipe ? stdfs::file_type::fifo : stdfs::file_type::socket);
  }
}

// The state folder moved away and another folder put in its place right after it is held: SQLite
// reaches its files in the folder held, and the open is refused, so nothing is made in the folder
// put there.
TEST(DurableStore, AStateFolderSwappedWhileItOpensGetsNothingWritten) {
  namespace stdfs = std::filesystem;
  TempDir dir;
  const stdfs::path state = dir.path() / ".storloom" / "state";
  const stdfs::path other = dir.path() / "other";
  stdfs::create_directories(other);
  testing::ScriptedOps ops;
  bool swapped = false;
  ops.after_open_beneath = [&](const stdfs::path& relative) {
    if (swapped || relative != "state") return;
    swapped = true;
    stdfs::rename(state, dir.path() / ".storloom" / "state-held");
    stdfs::rename(other, state);
  };
  {
    fs::ScopedFileOps installed(ops);
    auto failed = open_store(dir.path());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), paths::root_open_error(
                                  std::make_error_code(std::errc::too_many_symbolic_link_levels)));
  }
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(stdfs::is_empty(state));
}

// The units of the drafts a store keeps, in the order it lists them.
Rows draft_units(Store& store) {
  Rows units;
  auto drafts = drafts_json(store);
  EXPECT_TRUE(drafts.has_value()) << drafts.error().to_text();
  if (drafts) {
    for (const json::Value& draft : *drafts) units.push_back(draft.at("unit").get<std::string>());
  }
  return units;
}

// A link to a folder outside put in place of the state folder around SQLite's file operations:
// around its open of the store's file and put back as soon as that returns, left in place from that
// open on, or around every file operation of an open, a write, a checkpoint and a close; and the
// former store's folder around every operation on its files while the first open copies it.
// Nothing is made or written outside, and every draft put before is there in the next session.
TEST(DurableStore, AFolderSwappedForALinkAroundSqlitesFileOperationsGetsNothing) {
  namespace stdfs = std::filesystem;
  enum class Swap { kAroundTheOpen, kLeftFromTheOpen, kAroundEach };
  struct SwapCase {
    const char* name;
    Swap swap;
    // Whether the store opens (the folder is back where the project names it when it looks).
    bool opens;
    // Whether the draft before is in a former store, whose folder is swapped (else the store's).
    bool former;
  };
  const std::vector<SwapCase> cases{
      {"around the open", Swap::kAroundTheOpen, true, false},
      {"left from the open", Swap::kLeftFromTheOpen, false, false},
      {"around each operation", Swap::kAroundEach, true, false},
      {"former store, around each operation", Swap::kAroundEach, true, true},
  };
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path root = dir.path() / "project";
    const stdfs::path outside = dir.path() / "outside";
    stdfs::create_directories(root);
    stdfs::create_directories(outside);
    if (c.former) {
      stdfs::create_directories(root / ".storloom");
      DbProbe legacy(legacy_store_path(root));
      legacy.exec(std::string(kLegacyTables) +
                  "INSERT INTO drafts VALUES ('before', '\"before\"', 'null', 'offline-edit', 1, "
                  "NULL, NULL);");
    } else {
      auto store = open_store(root);
      ASSERT_TRUE(store.has_value()) << store.error().to_text();
      ASSERT_TRUE(put_draft(**store, json::Value{{"unit", "before"}}, 1).has_value());
    }
    const std::string file = c.former ? "index.db" : "state.db";
    testing::FolderSwap swap(c.former ? root / ".storloom" : root / ".storloom" / "state", outside);
    bool reached = false;
    {
      fs::ScopedSqliteFileHook hook([&](const fs::SqliteFileEvent& event) {
        const std::string name = stdfs::path(event.path).filename();
        const bool file_open = event.operation == "open" && name == file;
        reached = reached || file_open;
        const bool around = c.swap == Swap::kAroundEach
                                ? !c.former || name.starts_with(file)
                                : c.swap == Swap::kAroundTheOpen && file_open;
        if (around) {
          event.done ? swap.put_back() : swap.swap();
        } else if (file_open && !event.done) {
          swap.swap();
        }
      });
      auto store = open_store(root);
      ASSERT_TRUE(reached);
      if (!c.opens) {
        ASSERT_FALSE(store.has_value());
        EXPECT_EQ(
            store.error(),
            paths::root_open_error(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
      } else {
        ASSERT_TRUE(store.has_value()) << store.error().to_text();
        ASSERT_TRUE(put_draft(**store, json::Value{{"unit", "during"}}, 2).has_value());
        auto checkpoint = (*store)->with_connection<void>(
            [](sqlite3* db) { return sql::exec(db, "PRAGMA wal_checkpoint(TRUNCATE)"); });
        ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().to_text();
      }
    }
    swap.put_back();
    EXPECT_TRUE(stdfs::is_empty(outside));
    auto next = open_store(root);
    ASSERT_TRUE(next.has_value()) << next.error().to_text();
    EXPECT_EQ(draft_units(**next), c.opens ? (Rows{"before", "during"}) : (Rows{"before"}));
  }
}

TEST(DurableStore, AHolderThatThrowsPoisonsTheStore) {
  TempDir project;
  auto store = open_store(project.path());
  ASSERT_TRUE(store.has_value());
  auto thrown = (*store)->with_connection<int>(
      [](sqlite3*) -> std::expected<int, CommandError> { throw std::runtime_error("midway"); });
  ASSERT_FALSE(thrown.has_value());
  auto later = (*store)->with_connection<int>(
      [](sqlite3*) -> std::expected<int, CommandError> { return 1; });
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(),
            "StorLoom's local store is in an inconsistent state. Restart StorLoom.");
  EXPECT_TRUE(later.error().details().empty());
}

}  // namespace
}  // namespace storloom::durable
