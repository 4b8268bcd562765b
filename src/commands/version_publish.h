// storloom_vcs_status and storloom_vcs_publish (saves/publish.h has what they read and write and
// the locks they take).
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// {connected, incoming, lastPublishedAt?, pending}.
std::expected<json::Value, CommandError> status_command(CommandContext& context);
// {units, description}: {published, publishedAt, refused, versionId}; a backup run starts after
// a publish.
std::expected<json::Value, CommandError> publish_command(CommandContext& context);

}  // namespace storloom::commands
