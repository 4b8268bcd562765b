// SQLite's file operations on the databases of a held folder (fs/sqlite_route.h), on real
// folders and links: a link to a folder outside put at the held folder's path around any of them,
// or left there, gets nothing, while paths outside a live route are reached by path as before.
#include "fs/sqlite_route.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs/beneath.h"
#include "support/folder_swap.h"
#include "support/temp_dir.h"

namespace storloom::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using Rows = std::vector<std::string>;

// A connection opened as the stores open theirs: no link followed anywhere on the path.
class Connection {
 public:
  explicit Connection(const stdfs::path& file) {
    rc_ =
        sqlite3_open_v2(file.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Empty when the open succeeded, else SQLite's message.
  std::string opened() const { return rc_ == SQLITE_OK ? "" : message(); }

  // Empty when the script ran, else SQLite's message.
  std::string exec(const std::string& script) {
    return sqlite3_exec(db_, script.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? ""
                                                                                     : message();
  }

  // The first column of every row of a query.
  Rows column(const char* query) {
    Rows rows;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, query, -1, &statement, nullptr) != SQLITE_OK) return {message()};
    while (sqlite3_step(statement) == SQLITE_ROW) {
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    return rows;
  }

  int close() {
    const int rc = sqlite3_close(db_);
    db_ = nullptr;
    return rc;
  }

 private:
  std::string message() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "no connection"; }

  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// A project folder with the held folder "state" in it, and a folder outside the project.
class SqliteRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(root());
    stdfs::create_directories(outside());
  }
  stdfs::path root() const { return dir_.path() / "project"; }
  stdfs::path outside() const { return dir_.path() / "outside"; }
  stdfs::path state() const { return root() / "state"; }

  TempDir dir_;
};

// An open, writes, a checkpoint and a close, in rollback-journal and WAL mode, with the held
// folder swapped for a link to the outside folder around every file operation SQLite makes in it,
// or from the first one on: every operation reaches the held folder, whose database then holds
// every row, and nothing is made or written outside.
TEST_F(SqliteRouteTest, EveryFileOperationReachesTheHeldFolderWhateverStandsAtItsPath) {
  struct SwapCase {
    const char* journal;
    bool put_back;
    // Operations that must have been seen, as "operation name".
    std::vector<std::string> seen;
  };
  const std::vector<std::string> wal{"lstat folder",    "lstat x.db",        "open x.db",
                                     "open x.db-wal",   "open x.db-shm",     "unlink x.db-wal",
                                     "unlink x.db-shm", "stat x.db-journal", "open folder"};
  const std::vector<std::string> rollback{"open x.db", "open x.db-journal", "unlink x.db-journal",
                                          "stat x.db-journal", "open folder"};
  const std::vector<SwapCase> cases{
      {"WAL", true, wal},
      {"WAL", false, wal},
      {"DELETE", true, rollback},
      {"DELETE", false, rollback},
  };
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(std::string(c.journal) + (c.put_back ? ", put back after each" : ", left"));
    stdfs::remove_all(state());
    auto held = HeldFolder::open(root(), "state", database_file_names("x.db"));
    ASSERT_TRUE(held.has_value()) << held.error().message();
    testing::FolderSwap swap(state(), outside());
    std::set<std::string> seen;
    {
      auto route = SqliteRoute::through(*held);
      ASSERT_TRUE(route.has_value()) << route.error().message();
      ScopedSqliteFileHook hook([&](const SqliteFileEvent& event) {
        if (event.done) {
          if (c.put_back) swap.put_back();
          return;
        }
        // The folder itself goes by the route's own name.
        const std::string name = stdfs::path(event.path).filename();
        seen.insert(std::string(event.operation) + " " +
                    (name.starts_with("x.db") ? name : "folder"));
        swap.swap();
      });
      Connection db(route->file("x.db"));
      ASSERT_EQ(db.opened(), "");
      ASSERT_EQ(db.exec(std::string("PRAGMA journal_mode = ") + c.journal +
                        "; CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('a');"),
                "");
      ASSERT_EQ(db.exec("INSERT INTO t VALUES ('b')"), "");
      ASSERT_EQ(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "");
      ASSERT_EQ(db.close(), SQLITE_OK);
    }
    EXPECT_EQ(swap.swapped(), !c.put_back);
    swap.put_back();
    EXPECT_TRUE(stdfs::is_empty(outside()));
    for (const std::string& operation : c.seen) {
      EXPECT_TRUE(seen.contains(operation)) << operation;
    }
    Connection again(state() / "x.db");
    ASSERT_EQ(again.opened(), "");
    EXPECT_EQ(again.column("SELECT x FROM t ORDER BY x"), (Rows{"a", "b"}));
  }
}

// Only a route's own names go through it: the held folder's files named by their path go by path
// as before, and a route's name reaches nothing once it has ended.
TEST_F(SqliteRouteTest, OnlyARoutesOwnNamesAreRouted) {
  auto held = HeldFolder::open(root(), "state");
  ASSERT_TRUE(held.has_value());
  Rows routed;
  ScopedSqliteFileHook hook([&](const SqliteFileEvent& event) {
    if (!event.done) routed.emplace_back(event.path);
  });
  auto write = [](const stdfs::path& file) {
    Connection db(file);
    ASSERT_EQ(db.opened(), "");
    ASSERT_EQ(db.exec("CREATE TABLE IF NOT EXISTS t (x); INSERT INTO t VALUES (1)"), "");
  };
  stdfs::path name;
  {
    auto route = SqliteRoute::through(*held);
    ASSERT_TRUE(route.has_value());
    name = route->file("x.db");
    write(name);
    EXPECT_FALSE(routed.empty());
    routed.clear();
    write(state() / "x.db");
    write(root() / "x.db");
    EXPECT_EQ(routed, Rows{});
  }
  EXPECT_EQ(Connection(state() / "x.db").column("SELECT count(*) FROM t"), Rows{"2"});
  Connection ended(name);
  EXPECT_NE(ended.opened(), "");
  EXPECT_EQ(routed, Rows{});
  EXPECT_FALSE(stdfs::exists(name.parent_path().parent_path()));
}

// A folder put in the place of a routed one while its connection is open, and routed in turn, as a
// project opened again after its folder was replaced: each connection keeps to its own folder,
// and neither takes or removes the other's files.
TEST_F(SqliteRouteTest, TwoRoutesOfOnePathKeepEachToItsOwnFolder) {
  auto before = HeldFolder::open(root(), "state");
  ASSERT_TRUE(before.has_value());
  auto first_route = SqliteRoute::through(*before);
  ASSERT_TRUE(first_route.has_value());
  Connection first(first_route->file("x.db"));
  ASSERT_EQ(first.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1)"),
            "");

  stdfs::rename(state(), root() / "state-before");
  auto after = HeldFolder::open(root(), "state");
  ASSERT_TRUE(after.has_value());
  auto second_route = SqliteRoute::through(*after);
  ASSERT_TRUE(second_route.has_value());
  {
    Connection second(second_route->file("x.db"));
    ASSERT_EQ(
        second.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (2)"), "");
    ASSERT_EQ(first.exec("INSERT INTO t VALUES (3)"), "");
    ASSERT_EQ(second.close(), SQLITE_OK);
  }
  ASSERT_EQ(first.exec("INSERT INTO t VALUES (4)"), "");
  ASSERT_EQ(first.close(), SQLITE_OK);

  EXPECT_EQ(Connection(root() / "state-before" / "x.db").column("SELECT x FROM t ORDER BY x"),
            (Rows{"1", "3", "4"}));
  EXPECT_EQ(Connection(state() / "x.db").column("SELECT x FROM t ORDER BY x"), (Rows{"2"}));
}

// Connections of many projects open, write and close at once on their own threads, each through
// the route of its own held folder: each database holds its own rows and no other's.
TEST_F(SqliteRouteTest, RoutesOfManyFoldersServeConnectionsOnManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const stdfs::path project = "p" + std::to_string(t);
      for (int round = 0; round < kRounds && failures[t].empty(); ++round) {
        auto held = HeldFolder::open(root(), project / "state");
        if (!held) {
          failures[t] = held.error().message();
          return;
        }
        auto route = SqliteRoute::through(*held);
        if (!route) {
          failures[t] = route.error().message();
          return;
        }
        Connection db(route->file("x.db"));
        failures[t] = db.opened();
        if (failures[t].empty()) {
          failures[t] = db.exec(
              "PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS t (x);"
              "INSERT INTO t VALUES ('" +
              std::to_string(t) + "')");
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(failures[t], "");
    Connection db(root() / ("p" + std::to_string(t)) / "state" / "x.db");
    EXPECT_EQ(db.column("SELECT DISTINCT x FROM t"), Rows{std::to_string(t)});
    EXPECT_EQ(db.column("SELECT count(*) FROM t"), Rows{std::to_string(kRounds)});
  }
}

}  // namespace
}  // namespace storloom::fs
