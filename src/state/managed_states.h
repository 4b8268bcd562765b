// Registers the managed states every command may look up, in start-up order: Agents, AppState,
// SignInListener, OpenLinks, PluginProcesses, BackupRuns, each in its initial state, and the exit
// steps that stop the plugins' programs, the agents' listener and the backup run under way, in
// that order. A failure (a type registered before) stops start-up.
#pragma once

#include <expected>
#include <string>

#include "lib/app.h"

namespace storloom::state {

std::expected<void, std::string> register_managed_states(lib::App& app);

}  // namespace storloom::state
