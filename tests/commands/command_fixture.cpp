/*
 * Runs commands against a fresh app in a temporary folder and turns each answer into something a
 * test can compare. A request goes through start, call or call_bytes, whose resolver fulfils a
 * promise, and CallResult unwraps what came back. Tests that need an open project call
 * seat_project first, since index() reads the session it installs. The free functions write
 * straight to the index database, past the commands.
 */
#include "command_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <utility>

#include "state/managed_states.h"

namespace storloom::testing {

// A missing answer or a refusal is recorded as a failure without stopping the test; the caller
// gets an empty string and its own comparison still runs.
std::string CallResult::ok() const {
  EXPECT_TRUE(handled);
  if (!response) {
    ADD_FAILURE() << "no response";
    return {};
  }
  if (!response->has_value()) {
    ADD_FAILURE() << "refused: " << json::value_to_string(response->error());
    return {};
  }
  return **response;
}

// The mirror of ok(): here a successful answer is the failure, and the caller then gets a default
// Value.
json::Value CallResult::error() const {
  EXPECT_TRUE(handled);
  if (!response) {
    ADD_FAILURE() << "no response";
    return {};
  }
  if (response->has_value()) {
    ADD_FAILURE() << "answered: " << **response;
    return {};
  }
  return response->error();
}

// Members are built in declaration order, and app_ uses both temp_ and dialogs_, so the class must
// declare those two first.
CoreFixture::CoreFixture(bool hold_dialogs)
    : events_(std::make_shared<platform::RecordingEventSink>()),
      dialogs_(std::make_shared<platform::ScriptedDialogs>(hold_dialogs)),
      app_(std::make_shared<lib::App>(lib::AppFolders::under(temp_.path()), dialogs_)) {
  auto registered = state::register_managed_states(*app_);
  EXPECT_TRUE(registered.has_value());
  app_->add_event_sink(events_);
}

state::AppState& CoreFixture::app_state() { return *app_->state<state::AppState>(); }

// The resolver shares ownership of the promise, so an answer may arrive after this returns. Look
// at the flag before waiting on the future: an unhandled command never fulfils it. A second answer
// would make set_value throw.
std::pair<bool, std::future<lib::Response>> CoreFixture::start(std::string_view command,
                                                               json::Value args) {
  auto promise = std::make_shared<std::promise<lib::Response>>();
  auto future = promise->get_future();
  lib::InvokeRequest request{.command = std::string(command),
                             .payload = std::move(args),
                             .app = app_,
                             .resolver = [promise](lib::Response r) {
                               promise->set_value(std::move(r));
                             }};
  bool handled = lib::invoke_handler(std::move(request));
  return {handled, std::move(future)};
}

CallResult CoreFixture::call(std::string_view command, json::Value args) {
  auto [handled, future] = start(command, std::move(args));
  CallResult result{.handled = handled};
  // Waits for asynchronous commands too. An unhandled command leaves the response empty, which
  // ok() and error() report.
  if (handled) result.response = future.get();
  return result;
}

// The same route as call, but the payload is raw bytes where start takes only JSON.
CallResult CoreFixture::call_bytes(std::string_view command, std::vector<std::uint8_t> bytes) {
  auto promise = std::make_shared<std::promise<lib::Response>>();
  auto future = promise->get_future();
  lib::InvokeRequest request{.command = std::string(command),
                             .payload = std::move(bytes),
                             .app = app_,
                             .resolver = [promise](lib::Response r) {
                               promise->set_value(std::move(r));
                             }};
  CallResult result{.handled = lib::invoke_handler(std::move(request))};
  if (result.handled) result.response = future.get();
  return result;
}

std::filesystem::path CoreFixture::seat_project(std::string_view name) {
  std::filesystem::path root = temp_.path() / name;
  // The folders must exist before the database is opened inside them and before canonical(), which
  // fails on a missing path.
  std::filesystem::create_directories(root / ".storloom" / "cache");
  auto index = state::ProjectIndex::open_file(root / ".storloom" / "cache" / "index.db");
  EXPECT_TRUE(index.has_value());
  exec_sql(**index,
           "CREATE TABLE IF NOT EXISTS entities ("
           " id TEXT PRIMARY KEY, template TEXT NOT NULL, display_name TEXT NOT NULL,"
           " partition TEXT NOT NULL, revision TEXT NOT NULL, updated_at INTEGER NOT NULL,"
           " path TEXT NOT NULL UNIQUE, technical_name TEXT,"
           " properties TEXT NOT NULL DEFAULT '{}', anchor_graph TEXT, anchor_node TEXT)");
  // The session and the caller get the same canonical root, so paths compare equal even when the
  // temporary folder is reached through a symlink.
  auto old = app_state().replace_session(
      std::make_unique<state::ProjectSession>(std::filesystem::canonical(root), *index));
  EXPECT_TRUE(old.has_value());
  return std::filesystem::canonical(root);
}

std::shared_ptr<state::ProjectIndex> CoreFixture::index() {
  auto access = state::require_project(app_state());
  EXPECT_TRUE(access.has_value());
  return access ? access->index : nullptr;
}

// ASSERT leaves only this function, so a test goes on after a failed lock.
void exec_sql(state::ProjectIndex& index, std::string_view sql) {
  auto connection = index.lock();
  ASSERT_TRUE(connection.has_value());
  char* message = nullptr;
  // The copy supplies the terminating NUL that a string_view does not promise.
  int rc = sqlite3_exec((*connection)->get(), std::string(sql).c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
}

// Only id and path vary. The table must exist already, and a repeated id or path breaks a
// uniqueness constraint, so the step does not end in SQLITE_DONE.
void index_entity(state::ProjectIndex& index, std::string_view id, std::string_view path) {
  auto connection = index.lock();
  ASSERT_TRUE(connection.has_value());
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2((*connection)->get(),
                               "INSERT INTO entities (id, template, display_name, partition,"
                               " revision, updated_at, path) VALUES (?1, 'character', 'Someone',"
                               " 'entities:character', '1:1', 0, ?2)",
                               -1, &statement, nullptr),
            SQLITE_OK);
  // The views carry explicit lengths because they may lack a terminator, and SQLITE_TRANSIENT
  // makes SQLite take its own copy.
  sqlite3_bind_text(statement, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 2, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
  sqlite3_finalize(statement);
}

}  // namespace storloom::testing
