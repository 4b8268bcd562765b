// Registers the managed states every command may look up, in start-up order: Agents, AppState,
// SignInListener, OpenLinks, PluginProcesses, BackupRuns, TakeServer, each in its initial state,
// and the exit steps that stop the plugins' programs, the agents' listener, the takes' listener
// and the backup run under way, in that order. A failure (a type registered before) stops start-up.
// The takes' listener is made with `takes_config` (the program's own by default).
#pragma once

#include <expected>
#include <string>

#include "audio/take_server.h"
#include "framework/app.h"

namespace storloom::shell {

std::expected<void, std::string> register_managed_states(framework::App& app,
                                                         audio::TakeServerConfig takes_config = {});

}  // namespace storloom::shell
