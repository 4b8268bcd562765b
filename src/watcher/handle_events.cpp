/*
 * Turns one settled batch into index updates and at most two window events. The batch is first
 * reduced to a list of distinct project-relative paths, from its events or from a comparison of
 * the re-walk with the index's rows. That list is filtered to project JSON files and handed to the
 * index in one call, and its per-file results decide which units and which index event are sent.
 * Failures on the way are logged and cost only the paths they concern, or the whole list when a
 * re-walk cannot read the rows.
 */
#include "watcher/handle_events.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "framework/log.h"
#include "fs/clock.h"
#include "fs/revision.h"
#include "json/json.h"
#include "paths/project_files.h"
#include "paths/project_walks.h"
#include "paths/units.h"

namespace storloom::watcher {
namespace {

using platform::watch::Batch;

std::shared_ptr<spdlog::logger> log() {
  return framework::target_logger("storloom_desktop::watcher");
}

bool is_candidate(std::string_view relative) {
  return !paths::is_state_path(relative) && paths::is_project_json_file(relative);
}

// The paths to handle, each once, in the order they were first named.
class PathList {
 public:
  // The set keeps a copy and the vector takes the original, so adding a, b, a leaves a, b.
  void add(std::string relative) {
    if (seen_.insert(relative).second) order_.push_back(std::move(relative));
  }
  const std::vector<std::string>& paths() const { return order_; }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> order_;
};

// A path that is not UTF-8 cannot be named to the window or recorded in the index: the batch
// leaves it out and logs it (collected in `skipped`).
void collect_events(const HandlerContext& context, const Batch& batch, PathList& out,
                    paths::UndecodableNames& skipped) {
  for (const platform::watch::PathEvent& event : batch.events) {
    std::optional<std::string> relative = paths::project_relative(context.root, event.path);
    // An empty path must not get past here: recorded_files would take "" as every row of the
    // index.
    if (!relative || relative->empty() || paths::is_state_path(*relative)) continue;
    if (!skipped.accept(*relative)) continue;
    if (event.folder_left) {
      // Its files cannot be listed any more: the index knows what was below it.
      auto recorded = context.index.recorded_files(*relative);
      // When the rows cannot be read, the folder's own path is skipped along with them.
      if (!recorded) {
        log()->warn("storloom: could not index {}: {}", *relative, recorded.error().to_text());
        continue;
      }
      for (const auto& [path, revision] : *recorded) out.add(path);
    }
    // Folders and files of other kinds are let through; handle_events filters them out before the
    // index is called.
    out.add(std::move(*relative));
  }
}

void collect_rescan(const HandlerContext& context, const Batch& batch, PathList& out,
                    paths::UndecodableNames& skipped) {
  auto recorded = context.index.recorded_files("");
  if (!recorded) {
    log()->warn("storloom: could not index {}: {}", ".", recorded.error().to_text());
    return;
  }
  std::set<std::string> present;
  for (const std::filesystem::path& file : batch.files) {
    std::optional<std::string> relative = paths::project_relative(context.root, file);
    if (!relative || !is_candidate(*relative) || !skipped.accept(*relative)) continue;
    present.insert(*relative);
    auto revision = fs::revision_of(file);
    auto row = recorded->find(*relative);
    // With a row at r1, a file still at r1 is left out, while one at r2, one without a row, or one
    // whose revision cannot be read is added, the last so that update_files settles what becomes
    // of it.
    if (!revision || row == recorded->end() || row->second != *revision) out.add(*relative);
  }
  for (const auto& [path, revision] : *recorded) {
    // Absence from the walk is not enough to forget a row: the status is checked too, and only for
    // paths the walk did not list.
    if (!present.contains(path) && !fs::status_readable(context.root / path)) out.add(path);
  }
}

void send(const HandlerContext& context, std::string_view name, json::Value payload) {
  // The window may be gone or the name refused: nothing here can do better than go on.
  (void)framework::emit_event(*context.app, name, std::move(payload));
}

}  // namespace

// The try spans the whole function, so a std::exception is logged and ends this batch instead of
// leaving through the debouncer's thread.
void handle_events(const HandlerContext& context, Batch batch) try {
  if (batch.kind == Batch::Kind::kFailures) {
    for (const std::string& failure : batch.failures) {
      log()->warn("storloom: file watcher error: {}", failure);
    }
    return;
  }

  PathList candidates;
  paths::UndecodableNames skipped;
  if (batch.kind == Batch::Kind::kRescan) {
    collect_rescan(context, batch, candidates, skipped);
  } else {
    collect_events(context, batch, candidates, skipped);
  }
  skipped.log();

  std::vector<std::string> files;
  for (const std::string& relative : candidates.paths()) {
    if (is_candidate(relative)) files.push_back(relative);
  }
  const FileUpdates updates = files.empty() ? FileUpdates() : context.index.update_files(files);
  const std::vector<std::optional<CommandError>>& results = updates.files;

  std::vector<json::Value> units;
  std::unordered_set<std::string> listed;  // the compact JSON of each unit in `units`
  bool index_changed = false;
  // Results can be shorter than files when the project is closing; files without a result are
  // neither announced nor logged.
  for (std::size_t i = 0; i < results.size() && i < files.size(); ++i) {
    if (results[i]) {
      log()->warn("storloom: could not index {}: {}", files[i], results[i]->to_text());
      continue;
    }
    // Set even for a file that names no unit, so index-updated can go out without project-changed.
    index_changed = true;
    if (auto unit = paths::unit_for_path(files[i])) {
      // Units are compared by their JSON text, so two changed files of one unit add it once.
      if (listed.insert(json::value_to_string(*unit)).second) units.push_back(std::move(*unit));
    }
  }

  if (!units.empty()) {
    json::Value payload = json::Value::object();
    payload["units"] = json::Value(std::move(units));
    payload["at"] = fs::now_millis();
    send(context, "storloom://project-changed", std::move(payload));
  }
  if (index_changed || updates.failure) {
    json::Value payload = json::Value::object();
    if (updates.failure) payload["error"] = updates.failure->to_value();
    payload["at"] = fs::now_millis();
    send(context, "storloom://index-updated", std::move(payload));
  }
} catch (const std::exception& e) {
  log()->error("storloom: file watcher error: {}", e.what());
}

}  // namespace storloom::watcher
