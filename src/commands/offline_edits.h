// The offline-edit and draft commands over the open project's durable store (the step and lock
// order of commands/open_project_lock.h). Times an argument lacks are read from fs::now_millis. No
// argument value is refused: members of another type take their defaults. Main thread.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// The offline edits, oldest editedAt first.
std::expected<json::Value, CommandError> offline_edits_list_command(CommandContext& context);
// {edit}: records one offline edit; null.
std::expected<json::Value, CommandError> offline_edit_record_command(CommandContext& context);
// {units}: clears the edit of each unit, each deletion on its own; null.
std::expected<json::Value, CommandError> offline_edit_clear_command(CommandContext& context);
// The drafts, oldest capturedAt first.
std::expected<json::Value, CommandError> drafts_list_command(CommandContext& context);
// {draft}: keeps one draft, replacing the unit's draft before it; null.
std::expected<json::Value, CommandError> draft_put_command(CommandContext& context);
// {unit}: deletes the unit's draft, if any; null.
std::expected<json::Value, CommandError> draft_delete_command(CommandContext& context);

}  // namespace storloom::commands
