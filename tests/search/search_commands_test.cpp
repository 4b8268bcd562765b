// The four query commands through the real dispatcher, on a project seated in AppState.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "commands/command_table.h"
#include "framework/app.h"
#include "framework/folders.h"
#include "framework/invoke.h"
#include "index/marker.h"
#include "index/open_index.h"
#include "index_rows.h"
#include "platform/scripted_dialogs.h"
#include "shell/managed_states.h"
#include "state/app_state.h"
#include "support/temp_dir.h"

namespace storloom::index {
namespace {

using testing::compact;

// A fixture whose app starts with no project open. A test calls seat_project first if it needs
// one, then write to put rows in and call to ask a command. The index_ pointer is shared with the
// session, so rows written through it are the ones the commands see; it is null until seat_project
// has run, and write must not be used before that.
class SearchCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app's own folders and the project folder are separate children of dir_, so neither finds
    // the other's files. The states are registered here because seat_project looks AppState up in
    // the app.
    app_ = std::make_shared<framework::App>(framework::AppFolders::under(dir_.path() / "app"),
                                            std::make_shared<platform::ScriptedDialogs>());
    ASSERT_TRUE(shell::register_managed_states(*app_).has_value());
  }

  // Opens an index below the temporary folder and seats it as the open project.
  void seat_project() {
    std::filesystem::create_directories(dir_.path() / "project");
    // canonical fails on a path that does not exist, so the folder is created first. The session
    // and the index then get the same resolved root, even where the temporary folder is reached
    // through a link.
    const auto root = std::filesystem::canonical(dir_.path() / "project");
    auto database = open_index(root);
    ASSERT_TRUE(database.has_value());
    index_ = std::make_shared<index::ProjectIndex>(std::move(*database));
    // index_ is copied into the session and not moved, which leaves the fixture its own handle for
    // write.
    auto old = app_->state<state::AppState>()->replace_session(
        std::make_unique<state::ProjectSession>(root, index_));
    ASSERT_TRUE(old.has_value());
  }

  // Runs write_rows on the locked connection. The lock is held until this helper returns, so
  // write_rows must not go through call, whose command may need the same index. A failed ASSERT
  // leaves only this helper, and the test goes on after it.
  template <class Write>
  void write(Write write_rows) {
    auto database = index_->lock();
    ASSERT_TRUE(database.has_value());
    write_rows(**database);
  }

  // The answer text, or the rejection as compact JSON prefixed with "refused: ".
  // The arguments go through their text form first, as they arrive from the window (a number
  // read from text is unsigned when it is not negative).
  std::string call(std::string_view command, const json::Value& written) {
    auto args = json::parse_strict(json::value_to_string(written));
    if (!args) return "unreadable arguments";
    // The promise is shared with the resolver, so it stays alive for whichever of the two uses it
    // last.
    auto promise = std::make_shared<std::promise<framework::Response>>();
    auto future = promise->get_future();
    framework::InvokeRequest request{.command = std::string(command),
                                     .payload = std::move(*args),
                                     .app = app_,
                                     .resolver = [promise](framework::Response response) {
                                       promise->set_value(std::move(response));
                                     }};
    // This returns before the wait below: with no handler to run the resolver, and the promise
    // still held here, get would block for good.
    if (!commands::invoke_handler(std::move(request))) return "not handled";
    // Blocks until the resolver has run, so a command may answer from this thread or from another
    // one.
    framework::Response response = future.get();
    if (response) return *response;
    return "refused: " + compact(response.error());
  }

  // Members are destroyed in reverse order, so index_ and app_ let go of the database before dir_
  // goes away with its files.
  storloom::testing::TempDir dir_;
  std::shared_ptr<framework::App> app_;
  std::shared_ptr<index::ProjectIndex> index_;
};

// The arguments are well formed, so the missing project is the only reason left to refuse.
// seat_project is deliberately absent.
TEST_F(SearchCommandsTest, EveryQueryNeedsAnOpenProject) {
  const std::string refusal =
      R"(refused: {"message":"No project is open yet. Choose a project folder to get started.",)"
      R"("reason":"unavailable","subsystem":"project"})";
  EXPECT_EQ(call("storloom_search_query", {{"query", json::Value::object()}}), refusal);
  EXPECT_EQ(call("storloom_search_backlinks", {{"target", "x"}}), refusal);
  EXPECT_EQ(call("storloom_search_reference_problems", json::Value::object()), refusal);
  EXPECT_EQ(call("storloom_list_entities", {{"query", json::Value::object()}}), refusal);
}

// While a full read has not finished, search refuses rather than answer from half a project;
// backlinks and the listing answer from what the index holds.
TEST_F(SearchCommandsTest, SearchWaitsForTheCompletenessMarkerAndTheOthersDoNot) {
  seat_project();
  // One row for each kind of query, so that an empty answer cannot pass for a refusal or the other
  // way round. The unit and the origin are written as JSON text and come back as nested objects.
  write([](Database& db) {
    testing::put_entity(db, {.id = "hero", .display_name = "Hero"});
    testing::put_search_row(db, "entity", "Hero", "brave", R"({"entity":"hero","kind":"entity"})",
                            "entities:character");
    testing::put_ref(db, R"({"graph":"dock","kind":"graph-loose"})", "Dock", "speaker", "hero",
                     R"({"node":"n1"})");
  });
  EXPECT_EQ(call("storloom_search_query", {{"query", {{"text", "brave"}}}}),
            R"(refused: {"message":"StorLoom is still reading this project. Search will work in )"
            R"(a moment.","reason":"unavailable","subsystem":"search"})");
  // The status is "ok" because an entity row "hero" exists. For the same reason the problem query
  // below finds nothing to report.
  EXPECT_EQ(call("storloom_search_backlinks", {{"target", "hero"}}),
            R"({"items":[{"label":"Dock","reference":{"origin":{"node":"n1"},"property":)"
            R"("speaker","target":"hero"},"status":"ok","unit":{"graph":"dock","kind":)"
            R"("graph-loose"}}]})");
  EXPECT_EQ(call("storloom_search_reference_problems", json::Value::object()), R"({"items":[]})");
  EXPECT_NE(call("storloom_list_entities", {{"query", json::Value::object()}}).find("\"total\":1"),
            std::string::npos);

  // The marker is the only change between the refusal above and the answer below.
  write([](Database& db) { ASSERT_TRUE(mark_complete(db).has_value()); });
  // The score depends on bm25, so the answer is checked by its members.
  const std::string answer =
      call("storloom_search_query", {{"query", {{"text", "brave"}, {"limit", 1}}}});
  // One hit fills a page of limit 1, so the cursor is "1" (offset 0 plus 1) although no second hit
  // exists. The page of a search has no total; the listing's has.
  auto parsed = json::parse_strict(answer);
  ASSERT_TRUE(parsed.has_value()) << answer;
  EXPECT_EQ(parsed->at("cursor"), "1");
  ASSERT_EQ(parsed->at("items").size(), 1u);
  EXPECT_EQ(parsed->at("items")[0].at("title"), "Hero");
  EXPECT_FALSE(parsed->contains("total"));
}

// Arguments that stand directly in a command are strict: a limit of -1 or "5" is refused. The
// members inside "query" are lenient and fall back to defaults, so for those commands only a
// missing "query" is an error here.
TEST_F(SearchCommandsTest, MalformedArgumentsAreRefusedBeforeAnyWork) {
  seat_project();
  struct Case {
    std::string command;
    json::Value args;
    std::string key;
  } cases[] = {
      {"storloom_search_backlinks", {{"target", "hero"}, {"limit", -1}}, "limit"},
      {"storloom_search_backlinks", {{"target", "hero"}, {"limit", 2.5}}, "limit"},
      {"storloom_search_backlinks", {{"target", "hero"}, {"limit", "5"}}, "limit"},
      {"storloom_search_backlinks", {{"target", "hero"}, {"cursor", 7}}, "cursor"},
      {"storloom_search_backlinks", {{"target", 3}}, "target"},
      {"storloom_search_backlinks", json::Value::object(), "target"},
      {"storloom_search_reference_problems", {{"statuses", {"broken", 3}}}, "statuses"},
      {"storloom_search_reference_problems", {{"statuses", "broken"}}, "statuses"},
      {"storloom_search_reference_problems", {{"limit", -1}}, "limit"},
      {"storloom_search_query", json::Value::object(), "query"},
      {"storloom_list_entities", json::Value::object(), "query"},
  };
  for (const auto& c : cases) {
    const std::string answer = call(c.command, c.args);
    // The rejection is a JSON string, hence the quote after "refused: ". Only its start is
    // compared, up to the command name, since the rest of the message depends on what was wrong.
    // substr copes with an answer shorter than the frame, which then simply differs.
    const std::string frame = "refused: \"invalid args `" + c.key + "` for command `" + c.command;
    EXPECT_EQ(answer.substr(0, frame.size()), frame) << c.command << " " << compact(c.args);
  }
}

TEST_F(SearchCommandsTest, PagingArgumentsOfTheReferenceQueries) {
  seat_project();
  // No entity "ghost" is written, so its three references are backlinks of "ghost" and reference
  // problems at once. That lets one table of cases serve both commands.
  write([](Database& db) {
    for (const char* node : {"n1", "n2", "n3"}) {
      testing::put_ref(db, R"({"graph":"dock","kind":"graph-loose"})", "Dock", "speaker", "ghost",
                       std::string(R"({"node":")") + node + "\"}");
    }
  });
  // A limit of 0 is raised to 1, and null counts as absent. The unreadable cursor "x" starts at
  // the top: limit 2 gives two items and the cursor "2". From "2" only the third item is left,
  // which does not fill the page, so no cursor follows.
  struct Case {
    json::Value args;
    std::size_t items;
    std::optional<std::string> cursor;
  } cases[] = {
      {{{"target", "ghost"}}, 3, std::nullopt},
      {{{"target", "ghost"}, {"limit", 0}}, 1, "1"},
      {{{"target", "ghost"}, {"limit", nullptr}, {"cursor", nullptr}}, 3, std::nullopt},
      {{{"target", "ghost"}, {"limit", 2}, {"cursor", "x"}}, 2, "2"},
      {{{"target", "ghost"}, {"limit", 2}, {"cursor", "2"}}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    for (const char* command :
         {"storloom_search_backlinks", "storloom_search_reference_problems"}) {
      const std::string answer = call(command, c.args);
      auto parsed = json::parse_strict(answer);
      ASSERT_TRUE(parsed.has_value()) << command << " " << compact(c.args) << ": " << answer;
      EXPECT_EQ(parsed->at("items").size(), c.items) << command << " " << compact(c.args);
      EXPECT_EQ(parsed->contains("cursor") ? std::optional(parsed->at("cursor").get<std::string>())
                                           : std::nullopt,
                c.cursor)
          << command << " " << compact(c.args);
      EXPECT_FALSE(parsed->contains("total"));
    }
  }
}

// The total counts both entities although the page holds one. The revision "12:1000" is the one
// put_entity builds from the default updated_at of 1000.
TEST_F(SearchCommandsTest, TheListingAnswersItsPageWithTotal) {
  seat_project();
  write([](Database& db) {
    testing::put_entity(db, {.id = "a", .display_name = "Ann"});
    testing::put_entity(db, {.id = "b", .display_name = "Bo"});
  });
  EXPECT_EQ(call("storloom_list_entities", {{"query", {{"limit", 1}}}}),
            R"({"cursor":"1","items":[{"displayName":"Ann","id":"a","partition":)"
            R"("entities:character","revision":"12:1000","template":"character",)"
            R"("updatedAt":1000}],"total":2})");
  // The "query" key is present in these calls, only with a value of the wrong type; leaving the
  // key out is refused instead.
  for (const json::Value& query : {json::Value(nullptr), json::Value("junk"), json::Value(3)}) {
    EXPECT_NE(call("storloom_list_entities", {{"query", query}}).find("\"total\":2"),
              std::string::npos)
        << "a query that is not an object takes every default: " << compact(query);
  }
}

}  // namespace
}  // namespace storloom::index
