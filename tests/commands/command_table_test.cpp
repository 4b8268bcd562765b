#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "framework/permissions.h"
#include "links/open_links.h"
#include "signin/listener.h"
#include "state/app_state.h"
#include "support/command_fixture.h"
#include "support/keychain_probe.h"

namespace storloom::commands {
namespace {

// Every row's name is distinct and of the dispatcher's shape (each finds its own row below). The
// lookup's bounds come from the rows: one character past the longest or short of the shortest
// finds nothing.
TEST(CommandTable, NamesAreDistinctAndTheLookupStopsAtTheirLengths) {
  std::set<std::string_view> names;
  std::string_view shortest = command_table().front().name;
  std::string_view longest = shortest;
  for (const framework::CommandEntry& entry : command_table()) {
    EXPECT_TRUE(entry.name.starts_with("storloom_")) << entry.name;
    EXPECT_TRUE(names.insert(entry.name).second) << "twice: " << entry.name;
    if (entry.name.size() < shortest.size()) shortest = entry.name;
    if (entry.name.size() > longest.size()) longest = entry.name;
  }
  for (const std::string& outside :
       {std::string(shortest.substr(0, shortest.size() - 1)), std::string(longest) + "s"}) {
    EXPECT_FALSE(names.contains(outside)) << outside;
    EXPECT_EQ(find_command(outside), nullptr) << outside;
  }
}

// The permissions name the program's own commands apart from this table (framework/ sits below
// commands/); the two lists must name the same commands.
TEST(CommandTable, PermissionsNameExactlyTheTablesCommands) {
  std::set<std::string_view> served;
  for (const framework::CommandEntry& entry : command_table()) served.insert(entry.name);
  const std::span<const std::string_view> own = framework::own_command_names();
  const std::set<std::string_view> permitted(own.begin(), own.end());
  for (std::string_view name : served) {
    EXPECT_TRUE(permitted.contains(name)) << name << " is served but has no permission";
  }
  for (std::string_view name : permitted) {
    EXPECT_TRUE(served.contains(name)) << name << " is permitted but not in the table";
  }
}

TEST(CommandTable, ManagedStatesAsArguments) {
  std::set<std::string_view> with_listener;
  std::set<std::string_view> with_links;
  for (const framework::CommandEntry& entry : command_table()) {
    for (const framework::ArgSpec& arg : entry.args) {
      if (arg.type != framework::ArgType::kState) {
        EXPECT_EQ(arg.state, nullptr) << entry.name << ": " << arg.key;
        continue;
      }
      if (arg.state == &framework::look_up_state<state::AppState>) {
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
  // A row whose body is not built yet, found by a finder of its own.
  static constexpr framework::CommandEntry kUnbuilt{
      "storloom_unbuilt", framework::CommandKind::kSync, {}, nullptr};
  bool answered = false;
  framework::InvokeRequest request{
      .command = std::string(kUnbuilt.name),
      .app = core.app_handle(),
      .resolver = [&answered](framework::Response) { answered = true; }};
  EXPECT_FALSE(framework::dispatch_command(
      [](std::string_view name) { return name == kUnbuilt.name ? &kUnbuilt : nullptr; },
      std::move(request)));
  EXPECT_FALSE(answered);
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

// A value the argument readers accept for an argument of this kind; a record gets every field.
json::Value valid_value(const framework::ArgSpec& arg) {
  using framework::ArgType;
  switch (arg.type) {
    case ArgType::kText:
    case ArgType::kOptionalText:
      return "x";
    case ArgType::kBool:
    case ArgType::kOptionalBool:
      return true;
    case ArgType::kNumber:
    case ArgType::kOptionalNumber:
    case ArgType::kOptionalSignedNumber:
      return std::uint64_t{1};  // held as unsigned, as a parsed request holds it
    case ArgType::kJson:
      return json::Value::object();
    case ArgType::kJsonList:
    case ArgType::kOptionalJsonList:
      return json::Value::array({json::Value::object()});
    case ArgType::kTextList:
    case ArgType::kOptionalTextList:
      return json::Value::array({"x"});
    case ArgType::kRecordList:
    case ArgType::kOptionalRecordList: {
      json::Value record = json::Value::object();
      for (const framework::RecordField& field : arg.record->fields) {
        record[std::string(field.name)] =
            field.type == framework::FieldType::kAny ? json::Value::object() : json::Value("x");
      }
      return json::Value::array({record});
    }
    case ArgType::kTextMap:
      return json::Value{{"x", "x"}};
    case ArgType::kState:
      break;
  }
  return nullptr;
}

// Where a valid value would reach past the test's own folders: the agents' listener would take
// its fixed port, and the keychain rows use an account of this test's own.
constexpr std::string_view kKeychainAddress = "https://command-table.storloom.test";
json::Value payload_for(const framework::CommandEntry& entry) {
  json::Value payload = json::Value::object();
  for (const framework::ArgSpec& arg : entry.args) {
    if (arg.type != framework::ArgType::kState) payload[std::string(arg.key)] = valid_value(arg);
  }
  if (entry.name == "storloom_agents_listen") payload["on"] = false;
  if (entry.name.starts_with("storloom_token_")) payload["address"] = kKeychainAddress;
  return payload;
}

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What each row declares, checked against its body with a project open: given a value of every
// declared kind, the arguments are read and the body runs; it reads only what its row lists, as
// the kind listed (a body asking for another key or kind throws, and the dispatcher answers its
// internal failure); it answers once, on the thread of its kind; and a body that runs on the
// calling thread (the window's main thread) never opens a dialog, which waits for that thread.
TEST(Dispatcher, EachBodyGivenValidArgumentsAnswersAsItsRowDeclares) {
  testing::CoreFixture core;
  const std::filesystem::path dialog_log = core.base() / "dialogs.log";
  core.dialogs().log_to(dialog_log);
  const bool keychain = testing::keyring_reachable();
  const std::thread::id caller = std::this_thread::get_id();
  int projects = 0;
  for (const framework::CommandEntry& entry : command_table()) {
    SCOPED_TRACE(entry.name);
    if (entry.name.starts_with("storloom_token_") && !keychain) continue;
    // A row before may have closed the project.
    if (!state::require_project(core.app_state())) {
      core.seat_project("project-" + std::to_string(++projects));
    }
    const std::string dialogs_before = read_all(dialog_log);
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<framework::Response> response;
    int answers = 0;
    std::thread::id on;
    framework::InvokeRequest request{.command = std::string(entry.name),
                                     .payload = payload_for(entry),
                                     .app = core.app_handle(),
                                     .resolver = [&](framework::Response r) {
                                       std::lock_guard lock(mutex);
                                       ++answers;
                                       on = std::this_thread::get_id();
                                       response = std::move(r);
                                       answered.notify_all();
                                     }};
    ASSERT_TRUE(commands::invoke_handler(std::move(request)));
    if (entry.kind == framework::CommandKind::kAsync) {
      std::unique_lock lock(mutex);
      answered.wait(lock, [&] { return answers > 0; });
      EXPECT_NE(on, caller);
    } else {
      std::lock_guard lock(mutex);
      EXPECT_EQ(answers, 1);
      EXPECT_EQ(on, caller);
      EXPECT_EQ(read_all(dialog_log), dialogs_before) << "a dialog asked on the calling thread";
    }
    core.app().pool().wait_idle();
    std::lock_guard lock(mutex);
    EXPECT_EQ(answers, 1);
    if (!response || response->has_value()) continue;
    const json::Value& error = response->error();
    if (error.is_string()) {
      const std::string text = error.get<std::string>();
      EXPECT_FALSE(text.starts_with("invalid args") || text.starts_with("state not managed"))
          << "its declared arguments were refused: " << text;
    } else {
      EXPECT_NE(error.value("message", ""),
                "StorLoom could not finish that. The details are in the diagnostics log.")
          << "the body failed: " << error.value("cause", "");
    }
  }
  if (keychain) core.call("storloom_token_forget", {{"address", kKeychainAddress}});
}

}  // namespace
}  // namespace storloom::commands
