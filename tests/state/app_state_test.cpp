/*
 * Checks a mutex that refuses all further locks once a holder leaves by exception, and the
 * open-project state guarded by such a mutex. The state tests install a session with
 * replace_session, then read it back through require_project and project_path. The helper that
 * poisons a mutex serves both groups, first on a bare mutex and then on the state's own project
 * lock.
 */
#include "state/app_state.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "error/poisonable_mutex.h"
#include "index/open_index.h"
#include "support/temp_dir.h"

namespace storloom::state {
namespace {

// The throw happens while the guard is in scope, so unwinding destroys the guard before the catch
// is reached. The mutex must still be lockable on entry.
template <class T>
void poison(PoisonableMutex<T>& mutex) {
  try {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

TEST(PoisonableMutex, OnlyAnExceptionalExitPoisons) {
  PoisonableMutex<int> mutex(1);
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.has_value());
    **guard = 2;
  }
  EXPECT_FALSE(mutex.is_poisoned());
  // An exception caught inside the holder's scope does not count.
  {
    auto guard = mutex.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(mutex.is_poisoned());
  poison(mutex);
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_FALSE(mutex.lock().has_value());
  EXPECT_FALSE(mutex.lock().has_value());  // released again after each refusal, stays poisoned
}

// A guard made while another exception is already in flight (in a destructor during unwinding)
// poisons only when one more exception leaves it.
struct LocksWhileUnwinding {
  PoisonableMutex<int>* mutex;
  ~LocksWhileUnwinding() { auto guard = mutex->lock(); }
};

TEST(PoisonableMutex, LockingDuringUnwindingDoesNotPoison) {
  PoisonableMutex<int> mutex;
  try {
    // Declared before the throw, so its destructor locks during unwinding. One exception is in
    // flight both when that guard is made and when it goes, so no new one has left it.
    LocksWhileUnwinding locker{&mutex};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
}

std::shared_ptr<index::ProjectIndex> open_index(const testing::TempDir& dir) {
  auto database = index::open_index(dir.path());
  EXPECT_TRUE(database.has_value());
  return std::make_shared<index::ProjectIndex>(std::move(*database));
}

TEST(RequireProject, NoProjectAndPoisonedLock) {
  AppState state;
  auto none = require_project(state);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(json::value_to_string(none.error().to_value()),
            R"({"message":"No project is open yet. Choose a project folder to get started.",)"
            R"("reason":"unavailable","subsystem":"project"})");
  EXPECT_EQ(project_path(state), "");

  poison(state.project);
  auto poisoned = require_project(state);
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(
      poisoned.error().to_value(),
      (json::Value{{"reason", "internal"},
                   {"message", "StorLoom lost track of the open project. Restart StorLoom."}}));
  // An empty path stands for both no project and a poisoned lock; only the error from
  // require_project tells them apart.
  EXPECT_EQ(project_path(state), "");
  EXPECT_FALSE(state.replace_session(nullptr).has_value());
}

TEST(RequireProject, CopiesOutliveTheSession) {
  testing::TempDir dir;
  AppState state;
  auto index = open_index(dir);
  std::weak_ptr<index::ProjectIndex> watch = index;
  ASSERT_TRUE(state.replace_session(std::make_unique<ProjectSession>(dir.path(), index)));
  // Drops the test's own reference, so the weak pointer expires once the session and the copies
  // taken from it are gone.
  index.reset();

  auto access = require_project(state);
  ASSERT_TRUE(access.has_value());
  EXPECT_EQ(access->root, dir.path());
  EXPECT_EQ(project_path(state), dir.path().string());

  // The project is closed while a command still works on it.
  auto closed = state.replace_session(nullptr);
  ASSERT_TRUE(closed.has_value());
  // Destroys the old session, which leaves the copy in access as the index's last owner.
  closed->reset();
  EXPECT_FALSE(watch.expired());
  // The index is marked as closing, yet its lock is still granted to the command holding the copy.
  EXPECT_TRUE(access->index->closing());
  EXPECT_TRUE(access->index->lock().has_value());
  EXPECT_FALSE(require_project(state).has_value());
  access.value().index.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(ProjectPath, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  AppState state;
  // FF never occurs in UTF-8, and C3 needs a continuation byte that x is not, so each becomes its
  // own EF BF BD and x survives.
  std::filesystem::path root("/tmp/proj\xFF\xC3x");
  ASSERT_TRUE(state.replace_session(std::make_unique<ProjectSession>(root, nullptr)));
  EXPECT_EQ(project_path(state), "/tmp/proj\xEF\xBF\xBD\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace storloom::state
