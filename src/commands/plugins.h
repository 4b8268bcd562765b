// The plugin registry and secrets commands: list, install, remove, switch per project, read one
// of a plugin's files, set a secret and read a plugin's secret values; and the plugin's program:
// start (asynchronous: it may wait on a dialog and on the program) and stop.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// [PluginSummary] in byte order of plugin id.
std::expected<json::Value, CommandError> plugins_list_command(CommandContext& context);
// {manifest, files, installedAt}: the installed plugin's summary.
std::expected<json::Value, CommandError> plugins_install_command(CommandContext& context);
// {pluginId}: null.
std::expected<json::Value, CommandError> plugins_remove_command(CommandContext& context);
// {pluginId, enabled}: the summary after the switch.
std::expected<json::Value, CommandError> plugins_set_enabled_command(CommandContext& context);
// {pluginId, path}: the file's bytes in standard Base64.
std::expected<json::Value, CommandError> plugins_file_command(CommandContext& context);
// {pluginId, key, value}: null.
std::expected<json::Value, CommandError> plugins_set_secret_command(CommandContext& context);
// {pluginId}: {key: value}.
std::expected<json::Value, CommandError> plugins_secrets_command(CommandContext& context);

// Stops the plugin's program, if any; null.
std::expected<json::Value, CommandError> plugins_stop_process_command(CommandContext& context);
// {token, url} of the plugin's started (or already running) program.
std::expected<json::Value, CommandError> plugins_start_process_command(CommandContext& context);

}  // namespace storloom::commands
