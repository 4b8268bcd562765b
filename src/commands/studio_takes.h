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

namespace storloom::commands {

class CommandContext;

namespace studio_takes {

// Whether decoded bytes may be brought in at `path`: a canonical take path, at most
// audio::takes::kMaxTakeBytes, and bytes that begin as its extension's format does.
bool is_voice_over_take(std::string_view path, std::string_view bytes);
// The path as the refusal shows it: characters below U+0020 and from U+007F to U+009F as "?",
// cut after its first 120 characters (whole UTF-8 sequences).
std::string shown_path(std::string_view path);
// "invalid": "StorLoom did not bring in the takes, because {shown path} is not a voice-over
// take. Nothing was changed." with the one issue {message "not a voice-over take", path}.
CommandError not_a_voice_over_take(std::string_view path);

}  // namespace studio_takes

// storloom_studio_takes {paths?}: {takes: [{path, oid, size, base64?}]}.
std::expected<json::Value, CommandError> studio_takes_command(CommandContext& context);
// storloom_write_recordings {recordings}: {written, skipped}.
std::expected<json::Value, CommandError> write_recordings_command(CommandContext& context);

}  // namespace storloom::commands
