/*
 * Checks which project a launch opens and in which order the start-up steps run. A table feeds
 * startup_project with command lines and environment values. The step tests pass run_startup_steps
 * a set of recording services, then compare the noted calls and the log text with what is
 * expected. The periodic loop reports from a thread of its own through the fixture, so a test
 * whose loop can start waits for it before ending. Log text is read last, because reading it shuts
 * the log down.
 */
#include "shell/setup.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/log.h"
#include "platform/scripted_dialogs.h"
#include "support/temp_dir.h"

namespace storloom::shell {
namespace {

using storloom::testing::TempDir;

struct ProjectCase {
  // Becomes the suffix of the test's name, so it has to be unique within the table and made of
  // characters GoogleTest accepts there.
  const char* name;
  std::vector<std::string> arguments;  // program path first
  // No value means the variable is not set at all; an empty string means it is set but empty. The
  // table expects both to lead to no project.
  std::optional<std::string> environment;
  // No value means that start-up opens nothing, which differs from an empty string: that one is a
  // project path to be tried.
  std::optional<std::string> expected;
};

class StartupProjectTest : public ::testing::TestWithParam<ProjectCase> {};

TEST_P(StartupProjectTest, ChoosesFromTheFirstArgumentThenTheEnvironment) {
  const ProjectCase& c = GetParam();
  // The view points into the parameter's own string, which outlives the call, so nothing is
  // copied.
  std::optional<std::string_view> environment;
  if (c.environment) environment = *c.environment;
  EXPECT_EQ(shell::startup_project(c.arguments, environment), c.expected);
}

// An argument starting with a dash hands the choice to the environment: with "--x",
// "/some/project" and "/env" the answer is "/env", and the later path is not considered. Text that
// is not UTF-8 counts as missing; in "\xc3\x28" the first byte opens a two-byte sequence that the
// second does not continue. The "Gesch..." literals are split because a hex escape takes in as
// many hex digits as follow, so the "f" of "fte" would otherwise join "\xa4".
INSTANTIATE_TEST_SUITE_P(
    CommandLinesAndEnvironment, StartupProjectTest,
    ::testing::Values(
        ProjectCase{"NothingAtAll", {"storloom"}, std::nullopt, std::nullopt},
        ProjectCase{"NoProgramPathEither", {}, std::nullopt, std::nullopt},
        ProjectCase{"FirstArgument", {"storloom", "/a"}, std::nullopt, "/a"},
        ProjectCase{"OnlyTheFirstArgumentCounts", {"storloom", "/a", "/b"}, "/env", "/a"},
        ProjectCase{"RelativePathKeptAsGiven",
                    {"storloom", "work/../story"},
                    std::nullopt,
                    "work/../story"},
        ProjectCase{"EmptyArgumentCountsAsPresent", {"storloom", ""}, "/env", ""},
        ProjectCase{
            "DashHandsOverToTheEnvironment", {"storloom", "--x", "/some/project"}, "/env", "/env"},
        ProjectCase{"DashWithoutEnvironment",
                    {"storloom", "--x", "/some/project"},
                    std::nullopt,
                    std::nullopt},
        ProjectCase{"OpenUrlLaunchUsesTheEnvironment",
                    {"storloom", "--open-url", "storloom://open/x"},
                    "/env",
                    "/env"},
        ProjectCase{"LoneDash", {"storloom", "-"}, "/env", "/env"},
        ProjectCase{"EnvironmentAlone", {"storloom"}, "/env", "/env"},
        ProjectCase{"EmptyEnvironmentIsNone", {"storloom"}, "", std::nullopt},
        ProjectCase{"EnvironmentNotUtf8IsNone", {"storloom"}, "/st\xffry", std::nullopt},
        ProjectCase{"ArgumentNotUtf8FallsBack", {"storloom", "/st\xc3\x28ry"}, "/env", "/env"},
        ProjectCase{"Utf8ArgumentKept",
                    {"storloom",
                     "/Gesch\xc3\xa4"
                     "fte"},
                    std::nullopt,
                    "/Gesch\xc3\xa4"
                    "fte"}),
    [](const auto& info) { return std::string(info.param.name); });

// The services record what they were called with, in order.
class StartupStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<framework::App>(framework::AppFolders::under(dir_.path()),
                                            std::make_shared<platform::ScriptedDialogs>());
    // The log goes to a file in the temporary folder, so log_text can read it and each test starts
    // with an empty one.
    framework::LogConfig config{.folder = dir_.path() / "logs", .to_stdout = false};
    ASSERT_TRUE(framework::init_log(config).has_value());
  }
  void TearDown() override { framework::shutdown_log(); }

  // Shuts the log down before reading, so the file holds what was logged up to then. Later
  // messages would be missed, which is why tests call this last; TearDown then shuts the log down
  // a second time.
  std::string log_text() {
    framework::shutdown_log();
    return TempDir::read(dir_.path() / "logs" / "StorLoom.log");
  }

  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  // Hands out a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Builds services whose open and refresh steps succeed or fail as asked. They capture the
  // fixture, so it must outlive any thread that calls them. The thread starter keeps its default
  // unless a test replaces it.
  shell::StartupServices services(bool open_ok, bool refresh_ok) {
    shell::StartupServices s;
    s.open_project = [this, open_ok](
                         std::shared_ptr<framework::App> app,
                         const std::string& project) -> std::expected<void, CommandError> {
      EXPECT_EQ(app, app_);
      // Noted before the outcome is decided, so a failed open still appears in the list.
      record("open " + project);
      if (!open_ok) return std::unexpected(CommandError(ErrorKind::kNotFound, "no such folder"));
      return {};
    };
    s.remember_recent_project = [this](framework::App&, const std::string& project) {
      record("remember " + project);
    };
    s.backup_on_open = [this](std::shared_ptr<framework::App>) { record("backup"); };
    // The loop's thread reports once; the steps themselves never wait for it.
    s.periodic_backup_loop = [this](std::shared_ptr<framework::App> app) {
      EXPECT_EQ(app, app_);
      // Sets a flag instead of adding to calls_: the loop's thread runs beside the later steps, so
      // its place in the list would vary from run to run.
      std::lock_guard lock(mutex_);
      loop_started_ = true;
      changed_.notify_all();
    };
    s.refresh_recent_projects = [this,
                                 refresh_ok](framework::App&) -> std::expected<void, CommandError> {
      record("refresh");
      if (!refresh_ok) return std::unexpected(CommandError(ErrorKind::kInternal, "disk full"));
      return {};
    };
    return s;
  }

  // The predicate tests the flag, so a loop that started before the wait is not missed and a
  // wake-up from record does not end it early.
  void wait_for_loop() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return loop_started_; }));
  }

  // Declared first and so destroyed last, after the app whose folders lie inside it.
  TempDir dir_;
  std::shared_ptr<framework::App> app_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  bool loop_started_ = false;
};

TEST_F(StartupStepsTest, OpenedProjectIsRememberedThenBackedUpThenTheListIsChecked) {
  // Both sources name a project; the argument must win, so "/ignored" may not show up in the
  // calls.
  shell::StartupInputs inputs{{"storloom", "/stories/one"}, "/ignored"};
  ASSERT_TRUE(shell::run_startup_steps(app_, inputs, services(true, true)).has_value());
  EXPECT_EQ(calls(), (std::vector<std::string>{"open /stories/one", "remember /stories/one",
                                               "backup", "refresh"}));
  wait_for_loop();
  EXPECT_EQ(log_text().find("could not"), std::string::npos);
}

TEST_F(StartupStepsTest, FailedOpenIsLoggedAndNotRememberedButTheRestStillRuns) {
  // The empty argument counts as a project, so the open step runs with an empty path and is noted
  // as "open " with nothing behind it.
  shell::StartupInputs inputs{{"storloom", ""}, std::nullopt};
  ASSERT_TRUE(shell::run_startup_steps(app_, inputs, services(false, true)).has_value());
  EXPECT_EQ(calls(), (std::vector<std::string>{"open ", "refresh"}));
  wait_for_loop();
  // The empty start-up text appears as the path, then the failure's text form.
  EXPECT_NE(log_text().find("storloom: could not open : not-found: no such folder"),
            std::string::npos);
}

TEST_F(StartupStepsTest, RefreshFailureIsAWarningAndKeepsTheProjectRemembered) {
  shell::StartupInputs inputs{{"storloom"}, "/from/env"};
  ASSERT_TRUE(shell::run_startup_steps(app_, inputs, services(true, false)).has_value());
  EXPECT_EQ(calls(), (std::vector<std::string>{"open /from/env", "remember /from/env", "backup",
                                               "refresh"}));
  wait_for_loop();  // the loop's thread uses the fixture, so it must have run before the test ends
  std::string text = log_text();
  EXPECT_NE(text.find("storloom: could not check the recent projects: internal: disk full"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("warn"), std::string::npos) << text;
}

TEST_F(StartupStepsTest, NoProjectSkipsOpeningSilently) {
  // The dash argument passes the choice to the environment, whose empty value means no project.
  // Opening, remembering and backup are then skipped while the loop and the list check still run.
  shell::StartupInputs inputs{{"storloom", "--open-url", "storloom:x"}, ""};
  ASSERT_TRUE(shell::run_startup_steps(app_, inputs, services(true, true)).has_value());
  EXPECT_EQ(calls(), (std::vector<std::string>{"refresh"}));
  wait_for_loop();
  EXPECT_EQ(log_text(), "");
}

TEST_F(StartupStepsTest, ThreadThatCannotStartStopsStartUpBeforeTheListCheck) {
  shell::StartupServices s = services(true, true);
  // Drops the function it is given, so the loop never runs and there is nothing to wait for before
  // the test ends.
  s.spawn_detached = [](std::function<void()>) { return false; };
  auto result =
      shell::run_startup_steps(app_, shell::StartupInputs{{"storloom", "/p"}, std::nullopt}, s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "failed to spawn thread");
  // The missing "refresh" shows that the thread is started after the backup and that its failure
  // ends the sequence there.
  EXPECT_EQ(calls(), (std::vector<std::string>{"open /p", "remember /p", "backup"}));
}

TEST_F(StartupStepsTest, ServicesNotWiredAreSkipped) {
  shell::StartupServices s;
  // Answers true so that a wrongly started thread would not also show as a failed start; the
  // recorded failure alone reports it.
  s.spawn_detached = [](std::function<void()>) -> bool {
    ADD_FAILURE() << "no loop was wired, so no thread may start";
    return true;
  };
  EXPECT_TRUE(
      shell::run_startup_steps(app_, shell::StartupInputs{{"storloom", "/p"}, std::nullopt}, s));
}

}  // namespace
}  // namespace storloom::shell
