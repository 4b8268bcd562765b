// The plugins' running programs, as the registry commands need them: a plugin's program is stopped
// before its package is replaced or removed and when it is switched off for a project.
#pragma once

#include <expected>
#include <string_view>

#include "error/command_error.h"
#include "state/plugin_processes.h"

namespace storloom::plugins::process {

// Stops the program `registry` holds for the plugin, if any. Nothing can run yet, so there is
// never anything to stop.
std::expected<void, CommandError> stop_program(state::PluginProcesses& registry,
                                               std::string_view plugin_id);

}  // namespace storloom::plugins::process
