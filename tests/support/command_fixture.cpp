/*
 * Runs commands against an App in the test process and turns their outcomes into values a test can
 * check. A request carries a resolver that fulfils a promise; start hands back the matching
 * future, while call and call_bytes wait on it and pack the answer into a CallResult. Tests
 * needing an open project call seat_project first, after which index() and the two SQL helpers can
 * reach its database.
 */
#include "support/command_fixture.h"

#include <gtest/gtest.h>

#include <utility>

#include "commands/command_table.h"
#include "index/open_index.h"
#include "shell/managed_states.h"

namespace storloom::testing {

std::string CallResult::ok() const {
  EXPECT_TRUE(handled);
  // EXPECT_TRUE records a failure but does not return, so an unhandled call still gets here with
  // an empty response; this check keeps the dereferences below valid.
  if (!response) {
    ADD_FAILURE() << "no response";
    return {};
  }
  if (!response->has_value()) {
    ADD_FAILURE() << "refused: " << json::value_to_string(response->error());
    return {};
  }
  // The first star opens the optional, the second the expected inside it; both were checked above.
  return **response;
}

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

// Members are built in their declared order, so temp_ and dialogs_ must stay declared before app_,
// which takes both here.
CoreFixture::CoreFixture(bool hold_dialogs)
    : events_(std::make_shared<platform::RecordingEventSink>()),
      dialogs_(std::make_shared<platform::ScriptedDialogs>(hold_dialogs)),
      app_(std::make_shared<framework::App>(framework::AppFolders::under(temp_.path()), dialogs_)) {
  auto registered = shell::register_managed_states(*app_);
  EXPECT_TRUE(registered.has_value());
  app_->add_event_sink(events_);
}

CoreFixture::~CoreFixture() { app_->pool().wait_idle(); }

state::AppState& CoreFixture::app_state() { return *app_->state<state::AppState>(); }

std::pair<bool, std::future<framework::Response>> CoreFixture::start(std::string_view command,
                                                                     json::Value args) {
  // The resolver shares ownership of the promise because an asynchronous answer arrives after
  // start has returned. It may run only once: a second set_value would throw.
  auto promise = std::make_shared<std::promise<framework::Response>>();
  auto future = promise->get_future();
  framework::InvokeRequest request{
      .command = std::string(command),
      .payload = std::move(args),
      .app = app_,
      .resolver = [promise](framework::Response r) { promise->set_value(std::move(r)); }};
  bool handled = commands::invoke_handler(std::move(request));
  return {handled, std::move(future)};
}

CallResult CoreFixture::call(std::string_view command, json::Value args) {
  auto [handled, future] = start(command, std::move(args));
  CallResult result{.handled = handled};
  // An unhandled command promises no answer, so its future is left alone. The wait has no time
  // limit; a command that needs a further step from the test thread must go through start.
  if (handled) result.response = future.get();
  return result;
}

CallResult CoreFixture::call_bytes(std::string_view command, std::vector<std::uint8_t> bytes) {
  auto promise = std::make_shared<std::promise<framework::Response>>();
  auto future = promise->get_future();
  framework::InvokeRequest request{
      .command = std::string(command),
      .payload = std::move(bytes),
      .app = app_,
      .resolver = [promise](framework::Response r) { promise->set_value(std::move(r)); }};
  CallResult result{.handled = commands::invoke_handler(std::move(request))};
  if (result.handled) result.response = future.get();
  return result;
}

std::filesystem::path CoreFixture::seat_project(std::string_view name) {
  std::filesystem::create_directories(temp_.path() / name);
  // canonical fails on a missing path, hence the folder is created first. The session and the
  // caller get the same link-free root.
  std::filesystem::path root = std::filesystem::canonical(temp_.path() / name);
  auto database = index::open_index(root);
  EXPECT_TRUE(database.has_value());
  auto index = std::make_shared<index::ProjectIndex>(std::move(*database));
  auto old = app_state().replace_session(std::make_unique<state::ProjectSession>(root, index));
  EXPECT_TRUE(old.has_value());
  return root;
}

std::shared_ptr<index::ProjectIndex> CoreFixture::index() {
  auto access = state::require_project(app_state());
  EXPECT_TRUE(access.has_value());
  // Without an open project the test fails and the caller gets null.
  return access ? access->index : nullptr;
}

void exec_sql(index::ProjectIndex& index, std::string_view sql) {
  // Held until the function returns, so the statement runs under the index lock. A failed ASSERT
  // leaves only this helper; the calling test carries on.
  auto database = index.lock();
  ASSERT_TRUE(database.has_value());
  // The copy supplies the terminating zero that a string_view need not have.
  auto done = (*database)->exec(std::string(sql).c_str());
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().to_text());
}

void index_entity(index::ProjectIndex& index, std::string_view id, std::string_view path) {
  auto database = index.lock();
  ASSERT_TRUE(database.has_value());
  // Only the id and path vary; the row is written straight to the table, so no file has to exist
  // at the path.
  auto statement = (*database)->prepare(
      "INSERT INTO entities (id, template, display_name, partition, revision, updated_at, path)"
      " VALUES (?1, 'character', 'Someone', 'entities:character', '1:1', 0, ?2)");
  ASSERT_TRUE(statement.has_value());
  statement->bind(1, id).bind(2, path);
  auto done = statement->run();
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().to_text());
}

}  // namespace storloom::testing
