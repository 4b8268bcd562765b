// The AI agents' settings of one project: its switch and its keys, read and changed in the agent
// store under its lock. A key is made here and shown once; only its digest and prefix are kept.
#pragma once

#include <expected>
#include <string>

#include "agents/store.h"
#include "error/command_error.h"
#include "json/json.h"

namespace storloom::state {
class AppState;
}  // namespace storloom::state

namespace storloom::agents {

// The open project's ProjectKey, AppState released before it answers.
std::expected<std::string, CommandError> open_project(state::AppState& state);

// Stores the switch; answers the value now stored.
std::expected<bool, CommandError> set_enabled(AgentStore& store, const std::string& project,
                                              bool enabled);
// The project's keys as the window sees them, newest first.
std::expected<json::Value, CommandError> list_keys(AgentStore& store, const std::string& project);
// Makes a key named `name` (trimmed): {"key": summary, "secret": the key}.
std::expected<json::Value, CommandError> create_key(AgentStore& store, const std::string& project,
                                                    std::string_view name);
// Removes the key; an id the project does not have changes nothing.
std::expected<void, CommandError> revoke_key(AgentStore& store, const std::string& project,
                                             const std::string& id);

}  // namespace storloom::agents
