// Templates: templates/<id>.json in the project folder, one file per kind of entity. Listing the
// open project's templates, offering other recent projects' templates to copy from, saving one,
// deleting one that nothing uses, and counting how often each is used by the project's entities
// and flows. The core reads only a template's "id" (and, to sort other projects' templates, its
// "name"); everything else passes through as JSON.
//
// Locks: templates_list and template_uses hold AppState's project lock for their whole walk (main
// thread). template_save and template_delete copy the project out with state::require_project
// and hold commands::WRITE_LOCK from before the id check to the write or removal, so a delete's
// use count and its removal see the same files. template_sources holds no lock while it reads
// other projects' folders. None of them updates the index or sends an event.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// The template id rule: 1 to 64 bytes of a-z, 0-9 and "-", neither first nor last a "-".
bool is_template_slug(std::string_view id);

// Template id to its number of uses, ids in byte order; an id is present once it is used.
using UseCounts = std::map<std::string, std::uint64_t, std::less<>>;

// Adds the uses found anywhere in `value`: entity-like records (text "id", non-empty text
// "template", object "properties"; a "beat" also uses the template its non-empty
// properties.structure names) and the non-empty "template" texts of object elements of a
// "templates" array.
void count_uses_in_value(const json::Value& value, UseCounts& counts);
// The uses in every ".json" file below entities/ and graphs/ of the project folder (not the
// index). A file that cannot be read or parsed is skipped; a failing walk fails the count.
std::expected<UseCounts, CommandError> count_template_uses(const std::filesystem::path& root);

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
