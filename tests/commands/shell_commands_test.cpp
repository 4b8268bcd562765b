/*
 * Checks commands that report the state around a project: the environment, the connection flag,
 * the session's actor and the links waiting to be opened. The tests build their own core, bring it
 * into a state through project files, settings, environment variables or the app state itself, and
 * compare the JSON that comes back. Where a lock is poisoned, these reads answer as if nothing
 * were there instead of failing.
 */
#include "commands/shell_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "links/open_links.h"
#include "support/command_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace storloom::commands {
namespace {

using json::Value;

// Text that does not parse is recorded as a failure and becomes a null value, so the test goes on
// to its comparisons.
Value answer(const testing::CallResult& result) {
  auto value = json::parse_strict(result.ok());
  EXPECT_TRUE(value.has_value());
  return value.value_or(Value());
}

using storloom::testing::ScopedEnv;

TEST(Environment, WithNoProjectOpen) {
  testing::CoreFixture core;
  EXPECT_EQ(core.call("storloom_environment").ok(),
            R"({"connected":true,"extensionHost":false,"projectId":null,"projectPath":"",)"
            R"("rag":"not-configured","studio":false,"syncServer":false,"tier":"unchosen",)"
            R"("versioning":false})");
}

TEST(Environment, WithASeatedProject) {
  struct Case {
    const char* name;
    const char* manifest;  // nullptr: no manifest file
    bool studio_file;
    Value project_id;
  };
  // Only a string counts as an id. An empty string is passed on as it is, while the number 7, a
  // missing member, an array and text without its closing brace all give null and leave the rest
  // of the answer intact.
  const Case cases[] = {
      {"manifest with id", R"({"id": "0b7c-project", "name": "P"})", false, "0b7c-project"},
      {"empty id", R"({"id": ""})", false, ""},
      {"numeric id", R"({"id": 7})", false, nullptr},
      {"no id", R"({"name": "P"})", false, nullptr},
      {"not an object", R"(["id"])", false, nullptr},
      {"not JSON", R"({"id": "x")", false, nullptr},
      {"no manifest, studio agreement", nullptr, true, nullptr},
      {"manifest and studio agreement", R"({"id": "p"})", true, "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new core for each case keeps the manifest and studio file of one case out of the next.
    testing::CoreFixture core;
    auto root = core.seat_project();
    if (c.manifest) {
      std::ofstream(root / "project.storloom.json") << c.manifest;
    }
    if (c.studio_file) {
      std::filesystem::create_directories(root / ".storloom" / "state");
      std::ofstream(root / ".storloom" / "state" / "studio.json") << "{}";
    }
    Value env = answer(core.call("storloom_environment"));
    EXPECT_EQ(env["projectPath"], root.string());
    EXPECT_EQ(env["versioning"], true);
    EXPECT_EQ(env["projectId"], c.project_id);
    EXPECT_EQ(env["studio"], c.studio_file);
  }
}

TEST(Environment, StudioNeedsAFileNotAFolder) {
  testing::CoreFixture core;
  auto root = core.seat_project();
  // This makes studio.json itself a folder, so a check for mere existence would wrongly report
  // true.
  std::filesystem::create_directories(root / ".storloom" / "state" / "studio.json");
  EXPECT_EQ(answer(core.call("storloom_environment"))["studio"], false);
}

TEST(Environment, TierAndSyncServerComeFromTheSettings) {
  testing::CoreFixture core;
  core.call("storloom_install_choose", Value{{"tier", "team"}, {"server", "https://s"}}).ok();
  Value env = answer(core.call("storloom_environment"));
  EXPECT_EQ(env["tier"], "team");
  EXPECT_EQ(env["syncServer"], true);
  // Choosing again without a server drops the earlier one; it is not carried over from the
  // previous choice.
  core.call("storloom_install_choose", Value{{"tier", "team"}}).ok();
  env = answer(core.call("storloom_environment"));
  EXPECT_EQ(env["tier"], "team");
  EXPECT_EQ(env["syncServer"], false);
}

TEST(Environment, APoisonedProjectLockLooksLikeNoProject) {
  testing::CoreFixture core;
  core.seat_project();
  try {
    auto slot = core.app_state().project.lock();
    // Makes sure that the lock was really obtained; the throw then unwinds with the guard held,
    // which poisons it.
    ASSERT_TRUE(slot.has_value());
    throw std::runtime_error("a holder fails midway");
  } catch (const std::runtime_error&) {
  }
  Value env = answer(core.call("storloom_environment"));
  EXPECT_EQ(env["projectPath"], "");
  EXPECT_EQ(env["versioning"], false);
  EXPECT_EQ(env["projectId"], nullptr);
  EXPECT_EQ(env["studio"], false);
}

TEST(SetConnected, OneEventPerChange) {
  testing::CoreFixture core;
  const struct {
    bool value;
    // The flag starts out true, so the first step changes nothing and sends nothing. The second
    // turns it off and sends one event, and the third repeats the same value silently.
    bool event;
  } steps[] = {{true, false}, {false, true}, {false, false}, {true, true}, {true, false}};
  for (const auto& step : steps) {
    EXPECT_EQ(core.call("storloom_set_connected", Value{{"connected", step.value}}).ok(), "null");
    EXPECT_EQ(core.app_state().connected.load(), step.value);
    // Taken in every step, so that the count covers this step's events alone.
    auto events = core.events().take();
    if (step.event) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].name, "storloom://connection");
      EXPECT_EQ(events[0].payload, step.value ? R"({"connected":true})" : R"({"connected":false})");
    } else {
      EXPECT_TRUE(events.empty());
    }
    EXPECT_EQ(answer(core.call("storloom_environment"))["connected"], step.value);
  }
}

TEST(Session, ActorFollowsUserThenUsernameThenYou) {
  struct Case {
    const char* user;
    const char* username;
    const char* expected;
  };
  // Unset and empty differ: an empty USER still wins and gives an empty name, while an unset one
  // lets USERNAME through. Bytes that are not valid UTF-8 count as unset, and with neither
  // variable the name is "you".
  const Case cases[] = {
      {"ada", "grace", "ada"},        {"", "grace", ""},         {nullptr, "grace", "grace"},
      {"\xFF\xFE", "grace", "grace"}, {nullptr, nullptr, "you"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Both variables are in place before the core is built, so the outcome does not depend on when
    // they are read.
    ScopedEnv user("USER", c.user);
    ScopedEnv username("USERNAME", c.username);
    testing::CoreFixture core;
    std::string text = core.call("storloom_session").ok();
    Value session = answer(core.call("storloom_session"));
    EXPECT_EQ(session["actor"], (Value{{"userId", c.expected}, {"displayName", c.expected}}));
    EXPECT_TRUE(session["now"].is_number_integer());
    EXPECT_GT(session["now"].get<std::int64_t>(), 1'600'000'000'000);  // milliseconds, not seconds
    EXPECT_TRUE(text.starts_with(R"({"actor":{"displayName":)")) << text;
  }
}

TEST(OpenLinks, TakenWholeOnce) {
  testing::CoreFixture core;
  auto links = core.app().state<links::OpenLinks>();
  EXPECT_EQ(core.call("storloom_take_open_links").ok(), "[]");
  links->push("storloom:one");
  links->push("storloom:two");
  // The links come in the order they were pushed, and this call empties the list, so the next one
  // finds none.
  EXPECT_EQ(core.call("storloom_take_open_links").ok(), R"(["storloom:one","storloom:two"])");
  EXPECT_EQ(core.call("storloom_take_open_links").ok(), "[]");
}

TEST(OpenLinks, APoisonedListAnswersEmptyAndIsLeftAlone) {
  testing::CoreFixture core;
  auto links = core.app().state<links::OpenLinks>();
  links->push("storloom:kept");
  try {
    auto list = links->links.lock();
    throw std::runtime_error("fails while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(core.call("storloom_take_open_links").ok(), "[]");
  // The push still fails after the command ran: taking the links did not clear the poisoned state.
  EXPECT_FALSE(links->push("storloom:later"));
}

}  // namespace
}  // namespace storloom::commands
