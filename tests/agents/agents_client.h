// A core with AI agents switched on for an open project, one key made and the listener running
// on a free port, and a raw HTTP client for it: requests are bytes, answers the bytes received.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agents.h"
#include "agents/config.h"
#include "support/command_fixture.h"
#include "support/http_exchange.h"

namespace storloom::testing {

// The wire text of a refusal with its JSON-RPC error body.
std::string refusal_bytes(int status, std::string_view phrase, int code, std::string_view message,
                          std::string_view extra_header = {});
// The wire text of a served answer (no body: 202).
std::string served_bytes(const std::optional<std::string>& body);

class AgentsCore {
 public:
  // `tweak` shortens the listener's config before it starts.
  explicit AgentsCore(const std::function<void(agents::ListenerConfig&)>& tweak = {},
                      bool listen = true);

  CoreFixture core;
  std::string secret;
  std::uint16_t port = 0;

  agents::Agents& agents() { return *core.app().state<agents::Agents>(); }
  // storloom_agents_listen {on}, its answer parsed.
  json::Value listen(bool on);
  // A well-formed POST /mcp with the key and `body`; `extra` headers end in CR LF each.
  std::string post(std::string_view body, std::string_view extra = {}) const;
  // Waits until `count` requests have reached the window; answers them all (id, body), oldest
  // first.
  std::vector<std::pair<std::string, std::string>> await_requests(std::size_t count);
  void answer(const std::string& id, std::optional<std::string> body);
};

}  // namespace storloom::testing
