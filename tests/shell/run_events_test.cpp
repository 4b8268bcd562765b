/*
 * Feeds run events to on_run_event and checks where they end up: sign-in callbacks in the
 * listener's slot, app links both in the open-links list and as events on a recording window sink,
 * and exit requests in the exit hooks. The slot and the list belong to the app built anew for a
 * test, but the hooks belong to the process, so a test that adds one also has to run it before it
 * ends. The last test forks, because the exit path ends the process.
 */
#include "shell/run_events.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/log.h"
#include "links/open_links.h"
#include "platform/event_sink.h"
#include "platform/scripted_dialogs.h"
#include "shell/exit.h"
#include "shell/managed_states.h"
#include "signin/listener.h"
#include "support/temp_dir.h"

namespace storloom::shell {
namespace {

using Event = platform::RecordingEventSink::Event;
using storloom::testing::TempDir;

// An application as start-up leaves it, with the window's events recorded.
class RunEventsTest : public ::testing::Test {
 protected:
  // The states must be registered before the helpers below can fetch them from the app. If this
  // assertion fails, GoogleTest skips the test body.
  void SetUp() override {
    ASSERT_TRUE(shell::register_managed_states(*app_).has_value());
    app_->add_event_sink(window_);
  }

  void set_sign_in(bool waiting, std::optional<std::string> target) {
    auto listener = app_->state<signin::SignInListener>();
    std::lock_guard lock(listener->sign_in_lock);
    listener->slot.waiting = waiting;
    listener->slot.target = std::move(target);
  }
  std::optional<std::string> sign_in_target() {
    auto listener = app_->state<signin::SignInListener>();
    std::lock_guard lock(listener->sign_in_lock);
    return listener->slot.target;
  }
  // Taking empties the list, so a second call without new links returns nothing.
  std::vector<std::string> taken_links() { return app_->state<links::OpenLinks>()->take_all(); }

  TempDir dir_;
  std::shared_ptr<framework::App> app_ = std::make_shared<framework::App>(
      framework::AppFolders::under(dir_.path()), std::make_shared<platform::ScriptedDialogs>());
  std::shared_ptr<platform::RecordingEventSink> window_ =
      std::make_shared<platform::RecordingEventSink>();
};

struct LinkCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  bool waiting;
  std::optional<std::string> target_before;
  std::vector<std::string> urls;
  std::optional<std::string> target_after;
  std::vector<std::string> links;  // in the list and, in the same order, as events
};

class OpenedLinksTest : public RunEventsTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(OpenedLinksTest, CallbacksGoToTheSignInAndAppLinksToTheWindow) {
  const LinkCase& c = GetParam();
  set_sign_in(c.waiting, c.target_before);
  shell::on_run_event(*app_, shell::OpenedUrls{c.urls});

  EXPECT_EQ(sign_in_target(), c.target_after);
  EXPECT_EQ(taken_links(), c.links);
  std::vector<Event> expected;
  for (const std::string& link : c.links) {
    // The event carries the link as a JSON string, quotes included, and in its original letter
    // case.
    expected.push_back(Event{"storloom://open-link", json::value_to_string(json::Value(link))});
  }
  EXPECT_EQ(window_->events(), expected);
}

// What follows the colon becomes the target with one leading slash: two slashes before callback
// shrink to one, /second?code=2 stays as it is, and nothing at all gives a lone slash.
const std::string kCallback = "org.storloom.app://callback?code=AbC&state=xyz";

// A callback is stored only while a sign-in waits, and the last one wins; without a waiter the
// slot keeps what it had. The app scheme is matched in any letter case but has to start the text
// and end in a colon, so storloom without one and an https address that contains storloom: are
// both dropped.
INSTANTIATE_TEST_SUITE_P(
    Urls, OpenedLinksTest,
    ::testing::Values(
        LinkCase{"CallbackWhileWaiting",
                 true,
                 std::nullopt,
                 {kCallback},
                 "/callback?code=AbC&state=xyz",
                 {}},
        LinkCase{"SecondCallbackWins",
                 true,
                 std::nullopt,
                 {kCallback, "org.storloom.app:/second?code=2"},
                 "/second?code=2",
                 {}},
        LinkCase{"CallbackReplacesAnEarlierPath",
                 true,
                 "/earlier",
                 {kCallback},
                 "/callback?code=AbC&state=xyz",
                 {}},
        LinkCase{"NothingAfterTheColon", true, std::nullopt, {"org.storloom.app:"}, "/", {}},
        LinkCase{"NoWaiterDropsTheCallback", false, std::nullopt, {kCallback}, std::nullopt, {}},
        LinkCase{"NoWaiterKeepsTheSlotAsItWas", false, "/earlier", {kCallback}, "/earlier", {}},
        LinkCase{"AppLinksInAnyLetterCaseAsTheyArrived",
                 false,
                 std::nullopt,
                 {"storloom://open/Scene", "STORLOOM://Open/B", "StorLoom:x?Q=1"},
                 std::nullopt,
                 {"storloom://open/Scene", "STORLOOM://Open/B", "StorLoom:x?Q=1"}},
        LinkCase{
            "SchemeAloneIsALink", false, std::nullopt, {"storloom:"}, std::nullopt, {"storloom:"}},
        LinkCase{"ForeignAndShortTextsDropped",
                 false,
                 std::nullopt,
                 {"https://example.com/storloom:", "storloom", "storloo:", "mailto:a@b", ""},
                 std::nullopt,
                 {}},
        LinkCase{"MixedKeepOrder",
                 true,
                 std::nullopt,
                 {"storloom:a", kCallback, "https://x", "storloom:b"},
                 "/callback?code=AbC&state=xyz",
                 {"storloom:a", "storloom:b"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunEventsTest, LinksWaitInTheListUntilTheWindowTakesThem) {
  shell::on_run_event(*app_, shell::OpenedUrls{{"storloom:first"}});
  shell::on_run_event(*app_, shell::OpenedUrls{{"storloom:second"}});
  EXPECT_EQ(taken_links(), (std::vector<std::string>{"storloom:first", "storloom:second"}));
  EXPECT_EQ(taken_links(), std::vector<std::string>{});
}

TEST_F(RunEventsTest, PoisonedListLosesTheLinkButTheWindowStillHearsIt) {
  auto links = app_->state<links::OpenLinks>();
  try {
    // The exception destroys the guard while unwinding, which is what poisons the lock. The
    // handler is empty because only that effect is wanted.
    auto guard = links->links.lock();
    throw std::runtime_error("a holder failed midway");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(links->links.is_poisoned());
  shell::on_run_event(*app_, shell::OpenedUrls{{"storloom:x"}});
  EXPECT_EQ(window_->events(), (std::vector<Event>{{"storloom://open-link", "\"storloom:x\""}}));
}

TEST_F(RunEventsTest, OtherEventsChangeNothing) {
  bool ran = false;
  // The hook holds a reference to the local ran, so it must have run before this test returns.
  shell::process_exit_hooks().add("test", [&] { ran = true; });
  shell::on_run_event(*app_, shell::OtherRunEvent{});
  EXPECT_FALSE(ran);
  EXPECT_TRUE(window_->events().empty());
  shell::on_run_event(*app_, shell::ExitRequested{});  // leaves no hook behind for the next test
  EXPECT_TRUE(ran);
}

// Hooks run in the order they were added, and the exception from broken does not keep agents from
// running. The second request finds nothing left to run, so ran has three names, not six.
TEST_F(RunEventsTest, ExitRunsTheHooksInOrderOnceEvenWhenOneFails) {
  std::vector<std::string> ran;
  shell::process_exit_hooks().add("plugins", [&] { ran.push_back("plugins"); });
  shell::process_exit_hooks().add("broken", [&] {
    ran.push_back("broken");
    throw std::runtime_error("cannot stop");
  });
  shell::process_exit_hooks().add("agents", [&] { ran.push_back("agents"); });
  shell::on_run_event(*app_, shell::ExitRequested{});
  shell::on_run_event(*app_, shell::ExitRequested{});
  EXPECT_EQ(ran, (std::vector<std::string>{"plugins", "broken", "agents"}));
}

TEST_F(RunEventsTest, ExitPathRunsTheHooksFlushesTheLogAndEndsWithTheStatus) {
  const auto marker = dir_.path() / "hook-ran";
  const auto log_folder = dir_.path() / "logs";
  // The child's memory is its own, so the parent learns what happened from the marker file, the
  // log and the exit status.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Status 90 tells a failed log set-up apart from the expected 7.
    if (!framework::init_log({.folder = log_folder, .to_stdout = false})) ::_exit(90);
    spdlog::info("storloom: the last record before exit");
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the process ends.
    shell::process_exit_hooks().add("marker", [&] { std::ofstream(marker) << "ran"; });
    shell::exit_application(*app_, 7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only after a normal exit, not when a signal ended the child.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(TempDir::read(marker), "ran");
  EXPECT_NE(TempDir::read(log_folder / "StorLoom.log").find("the last record before exit"),
            std::string::npos);
}

}  // namespace
}  // namespace storloom::shell
