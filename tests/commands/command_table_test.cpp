#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "links/open_links.h"
#include "signin/listener.h"
#include "state/app_state.h"
#include "support/command_fixture.h"

namespace storloom::commands {
namespace {

std::size_t count_kind(framework::CommandKind kind) {
  auto table = command_table();
  return static_cast<std::size_t>(
      std::count_if(table.begin(), table.end(),
                    [kind](const framework::CommandEntry& e) { return e.kind == kind; }));
}

TEST(CommandTable, KindsAsTheWindowExpects) {
  EXPECT_EQ(command_table().size(), 121u);
  EXPECT_EQ(count_kind(framework::CommandKind::kSync), 54u);
  EXPECT_EQ(count_kind(framework::CommandKind::kAsync), 62u);
  EXPECT_EQ(count_kind(framework::CommandKind::kInline), 5u);
}

TEST(CommandTable, NameLengthsFollowTheHistogram) {
  const std::map<std::size_t, std::size_t> expected = {
      {16, 2}, {17, 2},  {18, 3}, {19, 12}, {20, 21}, {21, 15}, {22, 15},
      {23, 8}, {24, 10}, {25, 8}, {26, 4},  {27, 5},  {28, 4},  {29, 2},
      {30, 2}, {31, 2},  {32, 1}, {33, 1},  {34, 2},  {36, 1},  {38, 1}};
  std::map<std::size_t, std::size_t> lengths;
  std::set<std::string_view> names;
  for (const framework::CommandEntry& entry : command_table()) {
    ++lengths[entry.name.size()];
    EXPECT_TRUE(entry.name.starts_with("storloom_")) << entry.name;
    EXPECT_TRUE(names.insert(entry.name).second) << "twice: " << entry.name;
  }
  EXPECT_EQ(lengths, expected);
}

TEST(CommandTable, ManagedStatesAsArguments) {
  std::size_t with_state = 0;
  std::set<std::string_view> with_listener;
  std::set<std::string_view> with_links;
  for (const framework::CommandEntry& entry : command_table()) {
    for (const framework::ArgSpec& arg : entry.args) {
      if (arg.type != framework::ArgType::kState) {
        EXPECT_EQ(arg.state, nullptr) << entry.name << ": " << arg.key;
        continue;
      }
      if (arg.state == &framework::look_up_state<state::AppState>) {
        ++with_state;
        EXPECT_EQ(arg.key, "state");
        EXPECT_EQ(&arg, &entry.args.front()) << entry.name << ": the state is read first";
      } else if (arg.state == &framework::look_up_state<signin::SignInListener>) {
        EXPECT_EQ(arg.key, "listener");
        with_listener.insert(entry.name);
      } else if (arg.state == &framework::look_up_state<links::OpenLinks>) {
        EXPECT_EQ(arg.key, "links");
        with_links.insert(entry.name);
      } else {
        ADD_FAILURE() << entry.name << ": " << arg.key << " names a state no command reads";
      }
    }
  }
  EXPECT_EQ(with_state, 83u);
  EXPECT_EQ(with_listener,
            (std::set<std::string_view>{"storloom_signin_listen", "storloom_signin_cancel",
                                        "storloom_signin_wait"}));
  EXPECT_EQ(with_links, (std::set<std::string_view>{"storloom_take_open_links"}));
}

TEST(CommandTable, EveryCommandThatWaitsIsAsynchronous) {
  const char* waiting[] = {
      "storloom_confirm",          "storloom_choose_project",  "storloom_new_project",
      "storloom_export_project",   "storloom_save_text",       "storloom_save_bytes",
      "storloom_open_text",        "storloom_open_import",     "storloom_read_project_bundle",
      "storloom_open_bundle_into", "storloom_studio_clone",    "storloom_plugins_start_process",
      "storloom_signin_wait",      "storloom_page_image_fetch"};
  for (const char* name : waiting) {
    const framework::CommandEntry* entry = find_command(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->kind, framework::CommandKind::kAsync) << name;
  }
}

TEST(CommandTable, InlineCommandsAreTheFiveTheDispatcherCarriesOut) {
  std::set<std::string_view> inline_names;
  for (const framework::CommandEntry& entry : command_table()) {
    if (entry.kind == framework::CommandKind::kInline) inline_names.insert(entry.name);
  }
  EXPECT_EQ(inline_names,
            (std::set<std::string_view>{"storloom_environment", "storloom_set_connected",
                                        "storloom_load_entity", "storloom_recent_projects",
                                        "storloom_forget_recent_project"}));
}

TEST(CommandTable, NamesTheCoreNeverServesAreAbsent) {
  const char* front_end_only[] = {"storloom_extension_host_status",
                                  "storloom_extension_list",
                                  "storloom_extension_activate",
                                  "storloom_extension_deactivate",
                                  "storloom_extension_invoke",
                                  "storloom_lock_acquire",
                                  "storloom_lock_renew",
                                  "storloom_lock_release",
                                  "storloom_lock_status",
                                  "storloom_rag_query",
                                  "storloom_rag_index_status"};
  for (const char* name : front_end_only) EXPECT_EQ(find_command(name), nullptr) << name;
}

TEST(CommandTable, EveryNameFindsItsOwnRow) {
  for (const framework::CommandEntry& entry : command_table()) {
    std::string copy(entry.name);  // a different buffer: matching is by bytes, not by address
    EXPECT_EQ(find_command(copy), &entry) << entry.name;
  }
}

TEST(CommandTable, NearMissesMatchNothing) {
  const std::string cases[] = {
      "",
      "storloom_",
      "Storloom_load_doc",
      "storloom_load_Doc",
      "storloom_load_doc ",
      " storloom_load_doc",
      "storloom_load_do",
      "storloom_load_docs",
      "storloom_load-doc",
      std::string("storloom_load_doc\0", 18),
      "storloom_confir",                          // 15 characters
      "storloom_vcs_bring_back_before_restoreX",  // 39 characters
      "storloom_" + std::string(26, 'a'),         // 35 characters
      "storloom_" + std::string(28, 'a'),         // 37 characters
      "storloom_plugins_start_processes_now",     // 36, not a name
  };
  for (const std::string& name : cases) {
    EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
  }
}

// Through the dispatcher: a name outside the table, and one whose body is not built yet, are
// both left unanswered for the bridge to refuse.
TEST(Dispatcher, NamesWithoutABodyAreNotHandledAndNotAnswered) {
  testing::CoreFixture core;
  const char* names[] = {"storloom_", "storloom_load_doc ", "storloom_rag_query",
                         "storloom_extension_list"};
  for (const char* name : names) {
    bool answered = false;
    framework::InvokeRequest request{
        .command = name, .app = core.app_handle(), .resolver = [&answered](framework::Response) {
          answered = true;
        }};
    EXPECT_FALSE(commands::invoke_handler(std::move(request))) << name;
    EXPECT_FALSE(answered) << name;
  }
  for (const framework::CommandEntry& entry : command_table()) {
    if (entry.body != nullptr) continue;
    bool answered = false;
    framework::InvokeRequest request{
        .command = std::string(entry.name),
        .app = core.app_handle(),
        .resolver = [&answered](framework::Response) { answered = true; }};
    EXPECT_FALSE(commands::invoke_handler(std::move(request))) << entry.name;
    EXPECT_FALSE(answered) << entry.name;
  }
  EXPECT_EQ(framework::not_found_text("storloom_rag_query"),
            "Command storloom_rag_query not found");
}

}  // namespace
}  // namespace storloom::commands

namespace storloom::commands {
namespace {

// Every built command answers exactly once, on the thread its kind names: synchronous and
// inline ones before dispatch returns, on the calling thread; asynchronous ones later, from the
// pool, even when an argument is refused.
TEST(Dispatcher, EachBuiltCommandAnswersOnceOnItsOwnThread) {
  testing::CoreFixture core;
  const std::thread::id caller = std::this_thread::get_id();
  for (const framework::CommandEntry& entry : command_table()) {
    if (entry.body == nullptr) continue;
    SCOPED_TRACE(entry.name);
    // The listen row left a listener ready; without it the wait answers at once.
    if (entry.name == "storloom_signin_wait") core.call("storloom_signin_cancel");
    std::mutex mutex;
    std::condition_variable answered;
    int answers = 0;
    std::thread::id on;
    framework::InvokeRequest request{.command = std::string(entry.name),
                                     .payload = json::Value::object(),
                                     .app = core.app_handle(),
                                     .resolver = [&](framework::Response) {
                                       std::lock_guard lock(mutex);
                                       ++answers;
                                       on = std::this_thread::get_id();
                                       answered.notify_all();
                                     }};
    ASSERT_TRUE(commands::invoke_handler(std::move(request)));
    std::unique_lock lock(mutex);
    if (entry.kind == framework::CommandKind::kAsync) {
      answered.wait(lock, [&] { return answers > 0; });
      EXPECT_NE(on, caller);
    } else {
      EXPECT_EQ(answers, 1);
      EXPECT_EQ(on, caller);
    }
    lock.unlock();
    core.app().pool().wait_idle();
    EXPECT_EQ(answers, 1);
  }
}

}  // namespace
}  // namespace storloom::commands
