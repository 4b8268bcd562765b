// Project bundles: storloom_project_recordings, storloom_export_project,
// storloom_read_project_bundle, storloom_open_bundle_into and storloom_write_practice_project.
//
// All run on the pool. None takes WRITE_LOCK, touches an index or sends an event: they write into
// folders that are not the open project (a folder the person picks; the practice project only
// after its session was closed). storloom_project_recordings holds AppState's project lock while
// it lists and reads the takes; the practice-project writer takes it only to take the session out.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// [{path, base64}] in that key order: the open project's takes.
std::expected<json::Value, CommandError> project_recordings_command(CommandContext& context);
// {bundle, suggested}: the save panel; {path} or null.
std::expected<json::Value, CommandError> export_project_command(CommandContext& context);
// The open panel; {path, text} or null.
std::expected<json::Value, CommandError> read_project_bundle_command(CommandContext& context);
// {files, recordings?}: checks everything, then the folder picker; {path} or null.
std::expected<json::Value, CommandError> open_bundle_into_command(CommandContext& context);
// {files}: replaces the practice project's folder; {path}.
std::expected<json::Value, CommandError> write_practice_project_command(CommandContext& context);

}  // namespace storloom::commands
