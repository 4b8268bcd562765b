// The six commands that read the versions store for the window (versions/readers.h): the
// history, one version's changes, a unit compared across a version or with its current file, what
// restores replaced, and taking the latest (which a solo project never has to do).
//
// Main thread: each holds AppState's project lock from its open-project check until its answer
// is built (commands::with_open_project), and takes neither state::WRITE_LOCK nor the index
// lock. Nothing here writes.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// {versions, next?}: newest first, after the version "after", "limit" of them.
std::expected<json::Value, CommandError> history_command(framework::CommandContext& context);
// {changes, version}.
std::expected<json::Value, CommandError> version_command(framework::CommandContext& context);
// {after?, before?, unit}: the unit at the version and at its parent.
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
