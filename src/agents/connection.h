// Serving the AI agents endpoint's connections: one request each, on the thread given.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "agents/bridge.h"
#include "agents/config.h"
#include "platform/loopback.h"

namespace storloom::agents {

// Reads, checks and answers the connection's one request, then closes it.
void serve_connection(platform::LoopbackSocket socket, const ListenerConfig& config,
                      std::uint16_t port, AgentBridge& bridge);
// The answer to a connection over the limit, written from the accept thread within its short
// budgets.
void refuse_busy(platform::LoopbackSocket socket, const ListenerConfig& config, std::uint16_t port);

}  // namespace storloom::agents
