/*
 * Turns the journal, the restore records and the stored objects into the JSON answers the window
 * shows. A version id is looked up in the entries just read, its state and its parent's are
 * replayed from that same list as maps from path to oid, and the objects those oids name are read
 * last. Units are translated at the edges: one coming in becomes a path before the store is read,
 * and a path going out becomes a unit. A failed read of the store ends the call with that error
 * instead of a partial answer.
 */
#include "versions/readers.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "fs/canonical_json.h"
#include "fs/regular_file.h"
#include "paths/safe_path.h"
#include "paths/units.h"
#include "versions/journal.h"
#include "versions/objects.h"
#include "versions/operations.h"

namespace storloom::versions {
namespace {

namespace stdfs = std::filesystem;
using json::Value;
using Answer = std::expected<Value, CommandError>;

constexpr std::int64_t kDefaultPage = 20;
constexpr std::int64_t kLongestPage = 100;

// The pointer leads into `entries`, so it holds only while that vector lives unchanged; history
// also turns it back into an index. Should an id occur twice, the first in the vector's present
// order is taken.
std::expected<const Entry*, CommandError> find_entry(const std::vector<Entry>& entries,
                                                     std::string_view id) {
  auto found =
      std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; });
  if (found == entries.end()) return std::unexpected(unknown_version_error());
  return &*found;
}

// The state at `id` replayed from entries already read, as state_at answers it.
std::expected<VersionState, CommandError> state_in(const std::vector<Entry>& entries,
                                                   std::string_view id) {
  // Parent ids read from the journal pass through here too, so an entry whose parent is not listed
  // makes version_changes and compare fail with the unknown-version error.
  if (!find_entry(entries, id)) return std::unexpected(unknown_version_error());
  return replay_changes(entries, std::string(id));
}

std::optional<std::string> oid_in(const VersionState& state, const std::string& path) {
  auto found = state.find(path);
  if (found == state.end()) return std::nullopt;
  return found->second;
}

// Adds `key` to the answer when there is an oid: the object's JSON, or the failure.
std::expected<void, CommandError> add_object(Value& answer, const char* key,
                                             const stdfs::path& versions,
                                             const std::optional<std::string>& oid) {
  // No oid is a success that leaves `key` out: a unit the version added has no "before", one it
  // removed has no "after".
  if (!oid) return {};
  auto value = read_object_json(versions, *oid);
  if (!value) return std::unexpected(std::move(value.error()));
  answer[key] = std::move(*value);
  return {};
}

std::expected<std::string, CommandError> unit_path(const Value& unit) {
  auto path = paths::path_for_unit(unit);
  if (!path) return std::unexpected(unknown_part_error());
  return std::move(*path);
}

}  // namespace

Value version_summary(const Entry& entry) {
  Value summary{
      {"description", entry.description}, {"publishedAt", entry.at}, {"versionId", entry.id}};
  // parse_entry accepts any JSON value for `by`, null included, so its type has to be tested here.
  if (entry.by.is_object()) summary["publishedBy"] = entry.by;
  return summary;
}

std::expected<Value, CommandError> read_object_json(const stdfs::path& versions,
                                                    std::string_view oid) {
  auto bytes = read_object(versions, oid);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The strict reader refuses text that is not UTF-8 as well.
  auto value = json::parse_strict(*bytes);
  if (!value) {
    return std::unexpected(
        CommandError::invalid_without_issues("StorLoom could not read that part of the version."));
  }
  return std::move(*value);
}

void sort_by_unit(std::vector<Value>& items) {
  std::vector<std::pair<std::string, Value>> keyed;
  keyed.reserve(items.size());
  for (Value& item : items) {
    auto unit = item.find("unit");
    // The key must be finished before the item is moved away, because `unit` points into the item.
    // Building it once per item also spares a new text for each comparison.
    std::string key = fs::to_pretty_json(unit == item.end() ? Value() : *unit);
    keyed.emplace_back(std::move(key), std::move(item));
  }
  // Only the texts are compared, so two changes naming the same unit keep the order they had.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  items.clear();
  for (auto& [key, item] : keyed) items.push_back(std::move(item));
}

Answer history(const stdfs::path& versions, std::optional<std::int64_t> limit,
               const std::optional<std::string>& after) {
  auto entries = read_journal(versions);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::reverse(entries->begin(), entries->end());
  std::size_t start = 0;
  if (after) {
    auto found = find_entry(*entries, *after);
    if (!found) return std::unexpected(std::move(found.error()));
    // Starts just past the named version. With 25 versions and no limit, the first page covers
    // indexes 0 to 19 and `next` is the id at 19; passing that as `after` gives start 20 and end
    // 25, the last page.
    start = static_cast<std::size_t>(*found - entries->data()) + 1;
  }
  // A limit of 0 or -5 becomes 1 and 500 becomes 100, so the cast to an unsigned type never meets
  // a negative number.
  const auto n = static_cast<std::size_t>(
      std::clamp(limit.value_or(kDefaultPage), std::int64_t{1}, kLongestPage));
  const std::size_t end = std::min(entries->size(), start + n);
  Value listed = Value::array();
  for (std::size_t i = start; i < end; ++i) {
    listed.push_back(version_summary((*entries)[i]));
  }
  Value answer{{"versions", std::move(listed)}};
  // `next` is absent once the page reaches the oldest version, which ends the paging. Being an id
  // and not a position, it still leads to the right place when versions are published between two
  // calls.
  if (end > start && end < entries->size()) answer["next"] = (*entries)[end - 1].id;
  return answer;
}

Answer version_changes(const stdfs::path& versions, std::string_view version_id) {
  auto entries = read_journal(versions);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto entry = find_entry(*entries, version_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Stays empty for a version without a parent, so each file it stores counts as "added".
  VersionState previous;
  if ((*entry)->parent) {
    auto state = state_in(*entries, *(*entry)->parent);
    if (!state) return std::unexpected(std::move(state.error()));
    previous = std::move(*state);
  }
  std::vector<Value> changes;
  for (const FileChange& change : (*entry)->changed) {
    auto unit = paths::unit_for_path(change.path);
    // Files that name no unit are skipped, so the list can be empty although the version changed
    // files.
    if (!unit) continue;
    // The missing oid is tested first, so a removal is "removed" whatever the parent held. If the
    // parent holds only a.json, an oid for a.json means "changed" and an oid for b.json means
    // "added".
    const char* kind = !change.oid                      ? "removed"
                       : previous.contains(change.path) ? "changed"
                                                        : "added";
    changes.push_back(Value{{"change", kind}, {"unit", std::move(*unit)}});
  }
  sort_by_unit(changes);
  return Value{{"changes", std::move(changes)}, {"version", version_summary(**entry)}};
}

Answer compare(const stdfs::path& versions, std::string_view version_id, const Value& unit) {
  auto path = unit_path(unit);
  if (!path) return std::unexpected(std::move(path.error()));
  auto entries = read_journal(versions);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto entry = find_entry(*entries, version_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // Whole states are compared, not the entry's own change list, so a unit this version left alone
  // is still shown, with the same content on both sides.
  auto at_version = state_in(*entries, (*entry)->id);
  if (!at_version) return std::unexpected(std::move(at_version.error()));
  const std::optional<std::string> after_oid = oid_in(*at_version, *path);
  std::optional<std::string> before_oid;
  if ((*entry)->parent) {
    auto at_parent = state_in(*entries, *(*entry)->parent);
    if (!at_parent) return std::unexpected(std::move(at_parent.error()));
    before_oid = oid_in(*at_parent, *path);
  }
  Value answer{{"unit", unit}};
  if (auto added = add_object(answer, "before", versions, before_oid); !added) {
    return std::unexpected(std::move(added.error()));
  }
  if (auto added = add_object(answer, "after", versions, after_oid); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return answer;
}

Answer compare_pending(const stdfs::path& root, const stdfs::path& versions, const Value& unit) {
  auto path = unit_path(unit);
  if (!path) return std::unexpected(std::move(path.error()));
  auto published = published_state(versions);
  if (!published) return std::unexpected(std::move(published.error()));
  Value answer{{"unit", unit}};
  if (auto added = add_object(answer, "before", versions, oid_in(*published, *path)); !added) {
    return std::unexpected(std::move(added.error()));
  }
  // A file the resolver refuses (a link leading out of the project) is as unreadable as a
  // missing one: the window never sees what lies outside.
  auto file = paths::resolve_in_project(root, *path);
  if (!file) return answer;
  auto bytes = fs::read_regular(*file);
  if (!bytes) return answer;
  auto value = json::parse_strict(*bytes);
  // Text that does not parse is an error, unlike a missing file: leaving "after" out here would
  // make the unit look removed.
  if (!value) {
    return std::unexpected(
        CommandError::invalid_without_issues("StorLoom could not read that part of the project."));
  }
  answer["after"] = std::move(*value);
  return answer;
}

Answer kept_before_restore(const stdfs::path& versions) {
  // Read before the journal, so that a version published and restored from while this runs is
  // still found below.
  auto records = read_restores(versions);
  if (!records) return std::unexpected(std::move(records.error()));
  auto entries = read_journal(versions);
  if (!entries) return std::unexpected(std::move(entries.error()));
  Value kept = Value::array();
  // The test comes before the decrement: three records give 2, 1, 0, and an empty list never
  // enters the loop, though `i` is unsigned.
  for (std::size_t i = records->size(); i-- > 0;) {
    const BeforeRestore& record = (*records)[i];
    std::vector<std::string> files;
    for (const FileChange& file : record.files) files.push_back(file.path);
    // `position` counts from the oldest record, not from the top of this answer: of three records
    // the newest is listed first with position 2.
    Value item{{"at", record.at}, {"position", i}, {"units", paths::units_for_paths(files)}};
    // The marker is tested before the journal is searched. A `from` that is neither the marker nor
    // a listed version leaves the item without "broughtBack" and "version" and does not fail the
    // whole list.
    if (record.from == "before-restore") {
      item["broughtBack"] = true;
    } else if (auto entry = find_entry(*entries, record.from)) {
      item["version"] = version_summary(**entry);
    }
    kept.push_back(std::move(item));
  }
  return Value{{"kept", std::move(kept)}};
}

}  // namespace storloom::versions
