/*
 * Checks two duties of the app object: keeping one shared state per type, and working out the data
 * folder from the environment. The state test builds an app over a temporary folder with scripted
 * dialogs. The folder test needs no app and calls from_environment directly under changed
 * variables.
 */
#include "framework/app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/scripted_dialogs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace storloom::framework {
namespace {

struct Counter {
  int value = 0;
};
struct Other {};

std::shared_ptr<framework::App> make_app(const std::filesystem::path& base) {
  return std::make_shared<framework::App>(framework::AppFolders::under(base),
                                          std::make_shared<platform::ScriptedDialogs>());
}

// The state is compared by pointer, so it must be the very object registered first, not an equal
// copy. A refused Counter does not block Other, which is unknown until it is registered itself.
TEST(ManagedStates, SecondRegistrationOfATypeIsRefusedAndKeepsTheFirst) {
  testing::TempDir dir;
  auto app = make_app(dir.path());
  auto first = std::make_shared<Counter>();
  first->value = 7;
  ASSERT_TRUE(app->manage(first).has_value());
  auto second = app->manage(std::make_shared<Counter>());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find("already registered"), std::string::npos);
  EXPECT_EQ(app->state<Counter>(), first);
  EXPECT_EQ(app->state<Other>(), nullptr);
  EXPECT_TRUE(app->manage(std::make_shared<Other>()).has_value());
}

// Environment variables decide the folders; each case sets them, reads, and puts them back.
struct FolderCase {
  const char* name;
  const char* home;
  const char* xdg_data;
  const char* expected_data;  // nullptr: unknown
};

using storloom::testing::ScopedEnv;

TEST(AppFolders, DataFolderFollowsXdgWhenAbsoluteElseHome) {
  const FolderCase cases[] = {
      {"xdg wins", "/home/a", "/data", "/data/org.storloom.app"},
      {"relative xdg ignored", "/home/a", "rel/data", "/home/a/.local/share/org.storloom.app"},
      {"empty xdg ignored", "/home/a", "", "/home/a/.local/share/org.storloom.app"},
      {"no xdg", "/home/b", nullptr, "/home/b/.local/share/org.storloom.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both guards live for one pass of the loop, so a row never sees the variables of the row
    // before it.
    ScopedEnv home("HOME", c.home);
    ScopedEnv data("XDG_DATA_HOME", c.xdg_data);
    auto folders = framework::AppFolders::from_environment();
    ASSERT_TRUE(folders.data.has_value());
    EXPECT_EQ(*folders.data, std::filesystem::path(c.expected_data));
  }
}

}  // namespace
}  // namespace storloom::framework
