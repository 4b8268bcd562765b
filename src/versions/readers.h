// What the window reads from the versions store: the history, one version's changes, a unit
// compared across a version or with its current file, and what restores replaced.
//
// Nothing here writes or takes a lock. The callers hold AppState's project lock and neither
// state::WRITE_LOCK nor the index lock, so a publish or restore may append meanwhile; the
// store's reading rules make a line still being written harmless. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"
#include "json/json.h"
#include "versions/records.h"

namespace storloom::versions {

// {description, publishedAt, publishedBy?, versionId} of one journal entry; publishedBy is a copy
// of `by` only when that is an object.
json::Value version_summary(const Entry& entry);

// The object's content parsed as JSON; read_object's failures as they come, and "invalid"
// "StorLoom could not read that part of the version." for bytes that are no JSON text.
std::expected<json::Value, CommandError> read_object_json(const std::filesystem::path& versions,
                                                          std::string_view oid);

// Sorts items stably by the canonical pretty text of their "unit" member (null when missing),
// compared byte for byte.
void sort_by_unit(std::vector<json::Value>& items);

// {versions, next?}: newest first, `limit` (default 20) held to 1..100, after the version `after`.
std::expected<json::Value, CommandError> history(const std::filesystem::path& versions,
                                                 std::optional<std::int64_t> limit,
                                                 const std::optional<std::string>& after);
// {changes, version}: the version's changed units, sorted by unit.
std::expected<json::Value, CommandError> version_changes(const std::filesystem::path& versions,
                                                         std::string_view version_id);
// {after?, before?, unit}: the unit at the version and at its parent.
std::expected<json::Value, CommandError> compare(const std::filesystem::path& versions,
                                                 std::string_view version_id,
                                                 const json::Value& unit);
// {after?, before?, unit}: the unit as last published and its current file under `root` (left
// out when it cannot be read or resolves outside the project).
std::expected<json::Value, CommandError> compare_pending(const std::filesystem::path& root,
                                                         const std::filesystem::path& versions,
                                                         const json::Value& unit);
// {kept}: what each restore replaced, newest record first.
std::expected<json::Value, CommandError> kept_before_restore(const std::filesystem::path& versions);

}  // namespace storloom::versions
