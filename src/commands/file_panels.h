// The importers' and exporters' panels: storloom_open_import, storloom_open_text,
// storloom_save_text and storloom_save_bytes. The window never touches the file system itself;
// these show a system panel and move the bytes. All run on the pool, need no open project, take
// no lock of the core and send no event.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// {filter, extensions}: null, {base64, name} (one file) or {files: [{base64, path}], name}.
std::expected<json::Value, CommandError> open_import_command(CommandContext& context);
// {filter, extensions}: null or {name, text}.
std::expected<json::Value, CommandError> open_text_command(CommandContext& context);
// {text, suggested}: null or {path}.
std::expected<json::Value, CommandError> save_text_command(CommandContext& context);
// {base64, suggested}: null or {path}; base64 that does not decode is refused before the panel.
std::expected<json::Value, CommandError> save_bytes_command(CommandContext& context);

}  // namespace storloom::commands
