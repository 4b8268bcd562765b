// The template commands (pages/templates.h): listing the open project's templates, offering other
// recent projects' templates to copy from, saving one, deleting one that nothing uses, and
// counting how often each is used.
//
// Locks: templates_list and template_uses hold AppState's project lock for their whole walk (main
// thread). template_save and template_delete copy the project out with state::require_project
// and hold state::WRITE_LOCK from before the id check to the write or removal, so a delete's
// use count and its removal see the same files. template_sources holds no lock while it reads
// other projects' folders. None of them updates the index or sends an event.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// [template...] of the open project in file-name order; unreadable files left out.
std::expected<json::Value, CommandError> templates_list_command(CommandContext& context);
// [{project, templates}] of the other recent projects that have templates.
std::expected<json::Value, CommandError> template_sources_command(CommandContext& context);
// The SaveReceipt {revision, savedAt, units: [{kind "template", template}]}.
std::expected<json::Value, CommandError> template_save_command(CommandContext& context);
// Null; refused while the template is in use.
std::expected<json::Value, CommandError> template_delete_command(CommandContext& context);
// {id: count} of the open project.
std::expected<json::Value, CommandError> template_uses_command(CommandContext& context);

}  // namespace storloom::commands
