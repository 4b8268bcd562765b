// Loading an entity by its id: the index maps ids to entity files (saves::entity_path).
//
// storloom_load_entity runs on the main thread and keeps the AppState project lock from its check
// of the open project until its answer is built; the index lock is taken inside it, for the
// lookup only. Nothing is changed on disk or in the index.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

std::expected<json::Value, CommandError> load_entity_command(CommandContext& context);

}  // namespace storloom::commands
