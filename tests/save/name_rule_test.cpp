/*
 * Tests two guards around saving: the rule that decides which ids may become project file names,
 * and the write lock that threads of the process share. The name tests check verdicts from a table
 * and the exact refusal value; the lock test runs a failing holder and a later one on separate
 * threads.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "saves/file_name_rule.h"
#include "state/write_lock.h"

namespace storloom::saves {
namespace {

using json::Value;

TEST(FileNameRule, AcceptsPlainIdsAndRefusesWhatCouldLeaveItsFolder) {
  struct Case {
    std::string value;
    bool accepted;
  };
  // The two x rows pin the limit between 128 and 129 bytes. The last row passes its length, 8,
  // because a plain literal would end at the zero byte and be tested as the acceptable "nul".
  const Case cases[] = {
      {"intro", true},
      {"a", true},
      {"Scene_02.v-3", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {".hidden", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"caf\xC3\xA9", false},
      {"with space", false},
      {std::string("nul\0byte", 8), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_project_file_name("id", c.value).has_value(), c.accepted) << c.value;
  }
}

TEST(FileNameRule, TheRefusalNamesTheField) {
  auto refused = check_project_file_name("template", "../x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_value(),
            (Value{{"issues", Value::array({{{"code", "invalid"},
                                             {"message", "not a name a project file may have"},
                                             {"path", Value::array({"template"})}}})},
                   {"message", "That name has characters StorLoom cannot use in a file name."},
                   {"reason", "invalid"}}));
}

TEST(WriteLock, AHolderThatFailedDoesNotShutOutTheNextWriter) {
  std::thread failing([] {
    try {
      auto held = state::hold_write_lock();
      throw std::runtime_error("a save fails midway");
    } catch (const std::runtime_error&) {
    }
  });
  // Joining here fixes the order: the exception has unwound `held` before the next thread asks for
  // the lock.
  failing.join();
  std::thread next([] { auto held = state::hold_write_lock(); });
  next.join();
  // Succeeds only when both threads have let go; the unlock then leaves the lock free for later
  // tests in this process.
  EXPECT_TRUE(state::WRITE_LOCK.try_lock());
  state::WRITE_LOCK.unlock();
}

}  // namespace
}  // namespace storloom::saves
