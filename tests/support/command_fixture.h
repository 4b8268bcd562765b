// A running core without a window: an App over a temporary folder with every managed state
// registered, a recording event sink and scripted dialogs; helpers to call commands through the
// real dispatcher and to seat an open project in AppState directly.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/invoke.h"
#include "json/json.h"
#include "platform/event_sink.h"
#include "platform/scripted_dialogs.h"
#include "state/app_state.h"
#include "support/temp_dir.h"

namespace storloom::testing {

// What a call gave: whether the dispatcher took it, and its one response.
struct CallResult {
  bool handled = false;
  std::optional<framework::Response> response;

  // The answer text; fails the test when the call was refused.
  std::string ok() const;
  // The rejection value; fails the test when the call was answered.
  json::Value error() const;
};

class CoreFixture {
 public:
  explicit CoreFixture(bool hold_dialogs = false);
  // Waits for the pool's tasks to end first: a task still holding the App after its answer would
  // otherwise drop it on a worker, which then outlives the test.
  ~CoreFixture();

  const std::filesystem::path& base() const { return temp_.path(); }
  framework::App& app() { return *app_; }
  const std::shared_ptr<framework::App>& app_handle() { return app_; }
  state::AppState& app_state();
  platform::RecordingEventSink& events() { return *events_; }
  platform::ScriptedDialogs& dialogs() { return *dialogs_; }

  // Dispatches and waits for the response (an asynchronous one arrives from the pool).
  CallResult call(std::string_view command, json::Value args = json::Value::object());
  CallResult call_bytes(std::string_view command, std::vector<std::uint8_t> bytes);
  // Dispatches without waiting; the future gets the response.
  std::pair<bool, std::future<framework::Response>> start(std::string_view command,
                                                          json::Value args);

  // Makes a project folder below the temporary folder with its index database (the real schema),
  // and seats its session in AppState directly. Answers the canonical project root.
  std::filesystem::path seat_project(std::string_view name = "project");
  // The open session's index.
  std::shared_ptr<index::ProjectIndex> index();

 private:
  TempDir temp_;
  std::shared_ptr<platform::RecordingEventSink> events_;
  std::shared_ptr<platform::ScriptedDialogs> dialogs_;
  std::shared_ptr<framework::App> app_;
};

// Runs one SQL text against the index; fails the test on an error.
void exec_sql(index::ProjectIndex& index, std::string_view sql);
// Adds an entities row for `id` at `path`.
void index_entity(index::ProjectIndex& index, std::string_view id, std::string_view path);

}  // namespace storloom::testing
