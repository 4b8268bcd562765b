// The six commands that read the versions store for the window: the history, one version's
// changes, a unit compared across a version or with its current file, what restores replaced,
// and taking the latest (which a solo project never has to do).
//
// Main thread: each holds AppState's project lock from its open-project check until its answer
// is built (commands::with_open_project), and takes neither commands::WRITE_LOCK nor the index
// lock, so a publish or restore may append meanwhile; the store's reading rules make a line
// still being written harmless. Nothing here writes.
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

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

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

// The commands over the open project: the three above, and three more.
std::expected<json::Value, CommandError> history_command(framework::CommandContext& context);
std::expected<json::Value, CommandError> version_command(framework::CommandContext& context);
std::expected<json::Value, CommandError> compare_command(framework::CommandContext& context);
// {after?, before?, unit}: the unit as last published and its current file.
std::expected<json::Value, CommandError> compare_pending_command(
    framework::CommandContext& context);
// {kept}: what each restore replaced, newest record first.
std::expected<json::Value, CommandError> kept_before_restore_command(
    framework::CommandContext& context);
// Always "unsupported" once a project is open.
std::expected<json::Value, CommandError> get_latest_command(framework::CommandContext& context);

}  // namespace storloom::commands
