/*
 * Compares the project's files on disk with the state rebuilt by replaying the version journal,
 * then either lists the differences as units or records chosen ones as a new version. Both paths
 * scan the project, read the journal and replay it, so a version's content is the sum of all
 * entries before it. Units are compared by their pretty JSON text, which serves as key for sorting
 * and for set lookups. A publish stores the changes first and appends the journal line last, so a
 * failure before that append adds no version to the journal.
 */
#include "saves/publish.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "fs/canonical_json.h"
#include "fs/clock.h"
#include "fs/stale_temporaries.h"
#include "paths/units.h"
#include "text/white_space.h"
#include "state/write_lock.h"
#include "versions/journal.h"
#include "versions/publish_changes.h"
#include "versions/scan.h"

namespace storloom::saves {
namespace {

namespace stdfs = std::filesystem;
using json::Value;

CommandError nothing_changed_error() {
  return CommandError::invalid_without_issues("Nothing has changed since the last version.");
}

CommandError empty_description_error() {
  return CommandError::invalid_without_issues(
      "A version needs a description. Everybody who gets this version reads that sentence.");
}

Value pending_change(Value unit, const char* change) {
  return Value{{"change", change}, {"publishable", true}, {"unit", std::move(unit)}};
}

// The canonical texts of the requested units.
std::set<std::string> json_text_set(const std::vector<Value>& units) {
  std::set<std::string> texts;
  // Requested units that are equal collapse to one text here, so asking for a unit twice selects
  // it once.
  for (const Value& unit : units) texts.insert(fs::to_pretty_json(unit));
  return texts;
}

}  // namespace

std::expected<Value, CommandError> status(state::AppState& app_state) {
  auto project = state::require_project(app_state);
  if (!project) return std::unexpected(std::move(project.error()));
  const stdfs::path versions = project->root / "versions";
  auto current = versions::scan_project(project->root);
  if (!current) return std::unexpected(std::move(current.error()));
  auto entries = versions::read_journal(versions);
  if (!entries) return std::unexpected(std::move(entries.error()));
  const versions::VersionState published = versions::replay_changes(*entries);

  std::vector<std::pair<std::string, Value>> pending;
  auto add = [&](std::string_view path, const char* change) {
    // A path that maps to no unit is skipped, which keeps such files out of the pending list.
    if (auto unit = paths::unit_for_path(path)) {
      std::string key = fs::to_pretty_json(*unit);
      pending.emplace_back(std::move(key), pending_change(std::move(*unit), change));
    }
  };
  for (const auto& [path, oid] : *current) {
    auto was = published.find(path);
    if (was == published.end()) {
      // Three cases come from two maps of path to content id: a path only in the scan is added,
      // one in both with different ids is changed, and one only in the published state is removed.
      // Equal ids add nothing.
      add(path, "added");
    } else if (was->second != oid) {
      add(path, "changed");
    }
  }
  for (const auto& [path, oid] : published) {
    if (!current->contains(path)) add(path, "removed");
  }
  // The scan's entries come first and the removals after them, so the joined list has to be sorted
  // again by unit text. The stable sort leaves entries with equal keys in the order they were
  // found.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  Value list = Value::array();
  for (auto& [key, change] : pending) list.push_back(std::move(change));
  Value answer{{"connected", true}, {"incoming", Value::array()}, {"pending", std::move(list)}};
  // With an empty journal there is no last version, so the member is left out rather than set to
  // null.
  if (!entries->empty()) answer["lastPublishedAt"] = entries->back().at;
  return answer;
}

std::expected<Value, CommandError> publish(state::AppState& app_state,
                                           const std::vector<Value>& units,
                                           std::string_view description, Value actor) {
  auto project = state::require_project(app_state);
  if (!project) return std::unexpected(std::move(project.error()));
  // The lock object needs a name and lives until the function returns; scan, store and append then
  // see one project state with no other holder of the lock writing in between.
  auto held = state::hold_write_lock();

  const stdfs::path versions = project->root / "versions";
  const std::int64_t at = fs::now_millis();
  const std::string trimmed(text::trim_white_space(description));
  // Checked before any file is touched, so a description of nothing but white space costs no scan.
  if (trimmed.empty()) return std::unexpected(empty_description_error());

  // Before this publish makes temporaries of its own: a publish killed earlier left some.
  fs::remove_stale_temporaries(project->root);
  auto current = versions::scan_project(project->root);
  if (!current) return std::unexpected(std::move(current.error()));
  auto entries = versions::read_journal(versions);
  if (!entries) return std::unexpected(std::move(entries.error()));
  const versions::VersionState published_files = versions::replay_changes(*entries);

  auto changes = versions::store_publish_changes(project->root, versions, *current, published_files,
                                                 json_text_set(units));
  if (!changes) return std::unexpected(std::move(changes.error()));
  // An empty result ends the publish before an id is made, so no version without units reaches the
  // journal.
  if (changes->units.empty()) return std::unexpected(nothing_changed_error());
  std::vector<Value> published = std::move(changes->units);
  // Taken now because the published units are moved into the answer at the end, while the refused
  // list still needs their texts.
  const std::set<std::string> published_texts = json_text_set(published);
  std::vector<versions::FileChange> changed = std::move(changes->changed);

  std::optional<std::string> parent;
  if (!entries->empty()) parent = entries->back().id;
  // The id is computed from the parent id, time, actor, description and changed files, so this
  // must run before the entry below moves parent, actor and changed away. The first version has no
  // parent.
  auto id = versions::version_id(parent, at, actor, trimmed, changed);
  if (!id) return std::unexpected(std::move(id.error()));
  const versions::Entry entry{*id,     std::move(parent), at, std::move(actor),
                              trimmed, std::move(changed)};
  if (auto appended = versions::append_json_line(versions, versions::kJournalFile, entry);
      !appended) {
    return std::unexpected(std::move(appended.error()));
  }

  // Walks the request, not the set, so the refusals keep the caller's order. If A and B are
  // requested and only A differs, A is published and B is answered here with the nothing-changed
  // failure; the publish as a whole still succeeds.
  Value refused = Value::array();
  for (const Value& unit : units) {
    if (published_texts.contains(fs::to_pretty_json(unit))) continue;
    refused.push_back(Value{{"failure", nothing_changed_error().to_value()}, {"unit", unit}});
  }
  return Value{{"published", std::move(published)},
               {"publishedAt", at},
               {"refused", std::move(refused)},
               {"versionId", entry.id}};
}

}  // namespace storloom::saves
