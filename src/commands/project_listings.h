// The window's two listings of the project's JSON files. Both hold AppState's project lock from
// the open-project check until the answer is complete (walk, reads, parses, sort), so the open
// project cannot change under them. Main thread.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// [{path, value}] of every project JSON file, sorted by the bytes of the path; fails as a whole
// when one of them cannot be read or parsed.
std::expected<json::Value, CommandError> project_files_command(CommandContext& context);
// The paths of the same files, sorted by bytes; no file is opened.
std::expected<json::Value, CommandError> project_paths_command(CommandContext& context);

}  // namespace storloom::commands
