// storloom_save_entity, storloom_delete_entity and storloom_arrange_page (saves/entities.h has
// where entities live and the locks each takes). Loading is storloom_load_entity
// (load_entity.h).
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// {entity, expectedRevision?}: the save's receipt.
std::expected<json::Value, CommandError> save_entity_command(CommandContext& context);
// {id, expectedRevision?}: null.
std::expected<json::Value, CommandError> delete_entity_command(CommandContext& context);
// {template, entities, expectedRevision?}: the receipt of the page's order file.
std::expected<json::Value, CommandError> arrange_page_command(CommandContext& context);

}  // namespace storloom::commands
