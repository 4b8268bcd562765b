/*
 * Runs the SQLite wrapper on a real database file: statements borrowed from a cache, errors with
 * their codes, and transactions and savepoints. Lifetimes matter throughout, so inner braces end a
 * borrowed statement, a transaction or a savepoint at a chosen point, and the checks after them
 * look at what that end left behind. Each test starts with a new file and an empty table t.
 */
#include "index/database.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace storloom::index {
namespace {

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open(dir_.path() / "t.db");
    ASSERT_TRUE(opened.has_value());
    db_.emplace(std::move(*opened));
    ASSERT_TRUE(db_->exec("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT)"));
  }
  // The count query gives one row even for an empty table. EXPECT is used because a failing ASSERT
  // returns without a value, which a function with a result cannot do.
  std::int64_t count() {
    auto statement = db_->prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(*statement->step());
    return statement->integer(0);
  }
  // Declared before the database, so it is destroyed after it: the connection closes before its
  // folder goes.
  testing::TempDir dir_;
  std::optional<Database> db_;
};

// A cached statement must not carry the previous caller's parameters or position.
TEST_F(DatabaseTest, ACachedStatementComesBackResetAndUnbound) {
  {
    auto statement = db_->prepare("SELECT ?1");
    statement->bind(1, std::string_view("first"));
    ASSERT_TRUE(*statement->step());
    EXPECT_EQ(statement->text(0), "first");
  }
  auto again = db_->prepare("SELECT ?1");
  ASSERT_TRUE(*again->step());
  // SQLite reads a parameter that was never bound as NULL, so "first" here would mean the old
  // binding had survived.
  EXPECT_TRUE(again->is_null(0));
}

// Using the same SQL while it is being stepped (a lookup inside a loop over its own rows) gets
// a statement of its own instead of resetting the outer one.
TEST_F(DatabaseTest, TheSameSqlMayBeBorrowedTwiceAtOnce) {
  ASSERT_TRUE(db_->exec("INSERT INTO t VALUES ('a', '1'), ('b', '2')"));
  const std::string_view sql = "SELECT k FROM t WHERE k >= ?1 ORDER BY k";
  auto outer = db_->prepare(sql);
  outer->bind(1, std::string_view("a"));
  ASSERT_TRUE(*outer->step());
  {
    auto inner = db_->prepare(sql);
    inner->bind(1, std::string_view("b"));
    // The outer statement still stands on row 'a' while this one runs with a different parameter.
    ASSERT_TRUE(*inner->step());
    EXPECT_EQ(inner->text(0), "b");
  }
  // Had both shared one statement, the inner bind and step would have moved it off 'a'.
  EXPECT_EQ(outer->text(0), "a");
  ASSERT_TRUE(*outer->step());
  EXPECT_EQ(outer->text(0), "b");
}

TEST_F(DatabaseTest, FailuresCarryTheirCodeAndText) {
  auto bad = db_->prepare("SELECT * FROM missing");
  ASSERT_FALSE(bad.has_value());
  // The primary code is the general kind of error; the checks on code below compare SQLite's full
  // code, which tells a primary key clash from other constraint failures.
  EXPECT_EQ(bad.error().primary(), SQLITE_ERROR);
  EXPECT_NE(bad.error().to_text().find("no such table: missing"), std::string::npos);

  ASSERT_TRUE(db_->exec("INSERT INTO t VALUES ('a', '1')"));
  auto duplicate = db_->prepare("INSERT INTO t VALUES (?1, ?2)");
  duplicate->bind(1, std::string_view("a")).bind_null(2);
  auto done = duplicate->run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);

  auto out_of_range = db_->prepare("SELECT ?1");
  // The statement has one parameter, so index 2 does not exist. The bind reports nothing itself;
  // its failure comes out of the next step.
  out_of_range->bind(2, std::int64_t{1});
  auto stepped = out_of_range->step();
  ASSERT_FALSE(stepped.has_value());
  EXPECT_EQ(stepped.error().code, SQLITE_RANGE);
}

TEST_F(DatabaseTest, AnUnfinishedTransactionRollsBack) {
  {
    auto transaction = Transaction::begin(*db_);
    ASSERT_TRUE(transaction.has_value());
    // The block ends without a commit, which is what undoes this row.
    ASSERT_TRUE(db_->exec("INSERT INTO t VALUES ('a', '1')"));
  }
  EXPECT_EQ(count(), 0);
  // Autocommit is on again only when no transaction is left open on the connection.
  EXPECT_TRUE(db_->autocommit());
}

TEST_F(DatabaseTest, ASavepointRollbackKeepsTheRestOfTheTransaction) {
  auto transaction = Transaction::begin(*db_);
  ASSERT_TRUE(db_->exec("INSERT INTO t VALUES ('kept', '1')"));
  {
    auto savepoint = Savepoint::begin(*db_);
    ASSERT_TRUE(db_->exec("INSERT INTO t VALUES ('undone', '2')"));
    // Undoes only what came after this savepoint began; 'kept' was inserted before it and the
    // outer transaction stays open.
    ASSERT_TRUE(savepoint->rollback());
  }
  {
    auto savepoint = Savepoint::begin(*db_);
    ASSERT_TRUE(db_->exec("INSERT INTO t VALUES ('released', '3')"));
    ASSERT_TRUE(savepoint->release());
  }
  ASSERT_TRUE(transaction->commit());
  // The rows are 'kept' and 'released'. The query below makes sure that the missing one is
  // 'undone'.
  EXPECT_EQ(count(), 2);
  auto undone = db_->prepare("SELECT count(*) FROM t WHERE k = 'undone'");
  ASSERT_TRUE(*undone->step());
  EXPECT_EQ(undone->integer(0), 0);
}

}  // namespace
}  // namespace storloom::index
