// The AI agents' loopback listener: an accept thread "storloom-agents" on 127.0.0.1 and one
// detached thread "storloom-agent" per connection, each serving exactly one request (read and
// checked by hand, handed to the window, answered, closed).
//
// Locks: a start and a stop hold the Agents slot lock from beginning to end (the join of the
// accept thread included), then take the pending lock inside it, where a stop waits for the
// requests being handed to the window (whose sending takes none of these locks); the key check
// takes the store lock and then the last-use lock. None of them is ever held with AppState.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agents/bridge.h"
#include "agents/store.h"

namespace storloom::agents {
class Agents;
}  // namespace storloom::agents
namespace storloom::framework {
class App;
}  // namespace storloom::framework

namespace storloom::agents {

// The running listener, held in the Agents slot.
struct ListenerHandle {
  std::string project;
  std::shared_ptr<AgentStore> store;
  std::thread accept_thread;
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint16_t port = 0;
};

// "http://127.0.0.1:PORT/mcp".
std::string endpoint_address(std::uint16_t port);

// Stops the listener of the registered Agents state, if any. Never fails.
void stop_listener(framework::App& app);

namespace listener {

struct Started {
  bool listening = false;
  std::uint16_t port = 0;  // the bound port, else the configured one
  std::optional<std::string> problem;
};

// Runs a listener for `project`: an existing one for the same project is kept; one for another
// project is stopped first. A port that cannot be had is an answer, not a failure.
Started start(agents::Agents& agents, const std::string& project, std::shared_ptr<AgentStore> store,
              EventSender sender);
// Empties the slot, answers every waiting request "no project open", wakes the accept loop and
// joins it.
void stop(agents::Agents& agents);
// Inactive, nothing waiting.
void clear_pending(agents::Agents& agents);
// The port of the listener serving exactly `project`, if one runs.
std::optional<std::uint16_t> serving(agents::Agents& agents, const std::string& project);

}  // namespace listener
}  // namespace storloom::agents
