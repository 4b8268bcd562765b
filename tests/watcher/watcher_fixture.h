// A project folder with a real index database and an App whose events are recorded, for the
// watcher's tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "fs/revision.h"
#include "index/database.h"
#include "index/open_index.h"
#include "index/recorded_files.h"
#include "json/json.h"
#include "platform/event_sink.h"
#include "platform/scripted_dialogs.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "watcher/handle_events.h"

namespace storloom::watcher::testing {

using storloom::testing::LogCapture;

using storloom::testing::eventually;
using storloom::testing::kPatience;

// The project folder, its index and the recorded window events.
class ProjectFixture {
 public:
  ProjectFixture()
      : app_(std::make_shared<framework::App>(framework::AppFolders::under(home_.path()),
                                              std::make_shared<platform::ScriptedDialogs>())),
        events_(std::make_shared<platform::RecordingEventSink>()) {
    app_->add_event_sink(events_);
    auto opened = index::open_index(root());
    if (!opened) throw std::runtime_error(opened.error().to_text());
    db_ = std::make_unique<index::Database>(std::move(*opened));
  }

  const std::filesystem::path& root() const { return project_.path(); }
  const storloom::testing::TempDir& project() const { return project_; }
  platform::RecordingEventSink& events() { return *events_; }

  // Makes a path's reading fail, as a file the index cannot take would.
  void refuse(std::string relative) {
    std::lock_guard lock(mutex_);
    refused_.insert(std::move(relative));
  }
  // Every path handed to update_files so far to be read (not forgotten), in order.
  std::vector<std::string> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }

  // The handler's view of the index: each file one statement under the fixture's lock.
  IndexOps index_ops() {
    IndexOps ops;
    ops.update_files = [this](std::span<const std::string> relatives) {
      FileUpdates updates;
      for (const std::string& relative : relatives) {
        auto done =
            fs::status_readable(root() / relative) ? update_file(relative) : forget_file(relative);
        updates.files.push_back(done ? std::nullopt : std::optional<CommandError>(done.error()));
      }
      return updates;
    };
    ops.recorded_files = [this](std::string_view folder)
        -> std::expected<std::map<std::string, std::string>, CommandError> {
      std::lock_guard lock(mutex_);
      auto rows = index::recorded_files(*db_, folder);
      if (!rows) return std::unexpected(rows.error().to_command_error());
      return *rows;
    };
    return ops;
  }

  HandlerContext context() { return HandlerContext{app_.get(), root(), index_ops()}; }

  // The `files` rows now.
  std::map<std::string, std::string> rows() {
    std::lock_guard lock(mutex_);
    return index::recorded_files(*db_, "").value();
  }
  // Sets a row directly, as an earlier read would have left it.
  void set_row(const std::string& relative, const std::string& revision) {
    std::lock_guard lock(mutex_);
    auto statement = db_->prepare("INSERT OR REPLACE INTO files (path, revision) VALUES (?1, ?2)");
    statement->bind(1, relative).bind(2, revision);
    (void)statement->run();
  }
  // Records the file as read at its current revision.
  void record(const std::string& relative) {
    set_row(relative, fs::revision_of(root() / relative).value());
  }
  // What the index would hold if it were in step with the folder: the revision of every project
  // JSON file among `relatives`.
  std::map<std::string, std::string> in_step(const std::vector<std::string>& relatives) const {
    std::map<std::string, std::string> expected;
    for (const std::string& relative : relatives) {
      expected[relative] = fs::revision_of(root() / relative).value();
    }
    return expected;
  }

 private:
  std::expected<void, CommandError> update_file(std::string_view relative) {
    std::lock_guard lock(mutex_);
    updates_.emplace_back(relative);
    if (refused_.contains(std::string(relative))) {
      return std::unexpected(CommandError(ErrorKind::kInvalid, "cannot read this file"));
    }
    auto revision = fs::revision_of(root() / relative);
    if (!revision) return std::unexpected(revision.error());
    auto statement = db_->prepare("INSERT OR REPLACE INTO files (path, revision) VALUES (?1, ?2)");
    if (!statement) return std::unexpected(statement.error().to_command_error());
    statement->bind(1, relative).bind(2, *revision);
    if (auto done = statement->run(); !done) {
      return std::unexpected(done.error().to_command_error());
    }
    return {};
  }
  std::expected<void, CommandError> forget_file(std::string_view relative) {
    std::lock_guard lock(mutex_);
    auto statement = db_->prepare("DELETE FROM files WHERE path = ?1");
    if (!statement) return std::unexpected(statement.error().to_command_error());
    statement->bind(1, relative);
    if (auto done = statement->run(); !done) {
      return std::unexpected(done.error().to_command_error());
    }
    return {};
  }

  storloom::testing::TempDir home_;
  storloom::testing::TempDir project_;
  std::shared_ptr<framework::App> app_;
  std::shared_ptr<platform::RecordingEventSink> events_;
  mutable std::mutex mutex_;
  std::unique_ptr<index::Database> db_;
  std::set<std::string> refused_;
  std::vector<std::string> updates_;
};

// The units of the project-changed events and the names of all events, in order.
struct SentEvents {
  std::vector<std::string> names;
  std::vector<json::Value> units;
};

inline SentEvents summarise(const std::vector<platform::RecordingEventSink::Event>& events) {
  SentEvents sent;
  for (const auto& event : events) {
    sent.names.push_back(event.name);
    json::Value payload = json::parse_strict(event.payload).value();
    if (event.name == "storloom://project-changed") {
      for (const json::Value& unit : payload.at("units")) sent.units.push_back(unit);
    }
  }
  return sent;
}

}  // namespace storloom::watcher::testing
