// storloom_load_doc and storloom_save_doc: scripts and flows kept in one file (saves/documents.h
// has where they live, how they are found and the locks a save takes).
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// {id}: {"revision", "value"} of the document.
std::expected<json::Value, CommandError> load_doc_command(CommandContext& context);
// {document, expectedRevision?}: the save's receipt.
std::expected<json::Value, CommandError> save_doc_command(CommandContext& context);

}  // namespace storloom::commands
