// Loading an entity by its id: the index maps ids to entity files.
//
// storloom_load_entity runs on the main thread and keeps the AppState project lock from its check
// of the open project until its answer is built; the index lock is taken inside it, for the
// lookup only. Nothing is changed on disk or in the index.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "error/command_error.h"
#include "index/project_index.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// The entity file's project-relative path from the index's entities table. A poisoned index
// lock: "internal"; no row, or any database failure: "not-found" with subject
// {"kind": "entity", "id"}.
std::expected<std::string, CommandError> entity_path(index::ProjectIndex& index,
                                                     std::string_view id);

std::expected<json::Value, CommandError> load_entity_command(CommandContext& context);

}  // namespace storloom::commands
