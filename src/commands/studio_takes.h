// Takes exchanged with the studio: storloom_studio_takes lists the project's takes with their
// oids (and their bytes when asked by path); storloom_write_recordings brings takes fetched from
// the studio onto disk, each under its `ifOid` guard. Neither touches the agreement, the index or
// the window: the studio client records the takes through storloom_studio_apply afterwards.
//
// Both run on the pool and hold AppState's project lock for their whole work, reading and
// writing the take files included; they take no other lock.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// storloom_studio_takes {paths?}: {takes: [{path, oid, size, base64?}]}.
std::expected<json::Value, CommandError> studio_takes_command(CommandContext& context);
// storloom_write_recordings {recordings}: {written, skipped}.
std::expected<json::Value, CommandError> write_recordings_command(CommandContext& context);

}  // namespace storloom::commands
