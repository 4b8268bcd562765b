// Starting a new project folder and choosing an existing one. Neither opens the project: both
// answer the folder's path ({"path": text}) or null when the person cancels, and the window then
// opens it. Both wait for the folder picker, so they run on pool threads. Neither touches
// AppState, the open project or the recent projects.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "framework/app.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

// Makes a new folder named after the manifest's "name" inside the folder the person picks and
// writes the manifest into it, unchanged, as canonical JSON. Only a folder this call made is ever
// removed again after a failure.
std::expected<json::Value, CommandError> new_project(framework::App& app,
                                                     const json::Value& manifest);

// Lets the person pick a folder that holds a project manifest.
std::expected<json::Value, CommandError> choose_project(framework::App& app);

using framework::CommandContext;

// storloom_open_project {path}: opens the folder, waits for the first pass over a new or rebuilt
// index, remembers the folder among the recent projects (unless it is the practice project) and
// answers the Environment. Runs on a pool thread.
std::expected<json::Value, CommandError> open_project_command(CommandContext& context);
// storloom_close_project: closes the open project (if any) and answers the Environment. Main
// thread; waits for the session's threads to stop.
std::expected<json::Value, CommandError> close_project_command(CommandContext& context);
std::expected<json::Value, CommandError> new_project_command(CommandContext& context);
std::expected<json::Value, CommandError> choose_project_command(CommandContext& context);

}  // namespace storloom::commands
