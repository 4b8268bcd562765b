// storloom_read_scene and storloom_write_scene: flows kept as a scene folder (saves/scenes.h has
// the folder's rules and the locks a write takes).
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// {id}: {"files", "revision"} of the scene folder.
std::expected<json::Value, CommandError> read_scene_command(CommandContext& context);
// {id, files: [{relative, value}...], expectedRevision?}: the write's receipt.
std::expected<json::Value, CommandError> write_scene_command(CommandContext& context);

}  // namespace storloom::commands
