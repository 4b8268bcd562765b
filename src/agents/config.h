// The AI agents listener's port, times and limits. The defaults are the endpoint's own; tests
// and the harness give shorter ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace storloom::agents {

struct ListenerConfig {
  std::uint16_t port = 7343;  // 0: a free port the system picks
  // How long a request waits for the window's answer.
  std::chrono::milliseconds answer_wait{120000};
  // From a connection's start to the end of reading its body.
  std::chrono::milliseconds request_deadline{30000};
  // The most one read may wait.
  std::chrono::milliseconds read_timeout{10000};
  // All the time writing one response may take; the "too many" refusal gets less.
  std::chrono::milliseconds write_budget{10000};
  std::chrono::milliseconds busy_write_budget{1000};
  // All the time the discard after a response may take.
  std::chrono::milliseconds drain_budget{500};
  std::chrono::milliseconds busy_drain_budget{100};
  // How long a stop tries to reach the accept loop.
  std::chrono::milliseconds wake_timeout{2000};
  std::uint64_t body_limit = 8388608;
  int live_connections = 32;
};

}  // namespace storloom::agents
