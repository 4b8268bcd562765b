// AgentBridge: a running listener's link to the rest of the application, shared by its
// connection threads: the key check against the agent store, and handing a request's body to the
// window and waiting for its answer. Holds the store and the pending requests by shared
// ownership and the App only through the event sender (weakly), so a connection thread that
// outlives its listener touches nothing that is gone. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agents/pending.h"
#include "agents/store.h"

namespace storloom::framework {
class App;
}  // namespace storloom::framework

namespace storloom::agents {

// Hands {id, body} to the window; false when it could not.
using EventSender = std::function<bool(const std::string& id, const std::string& body)>;

// Sends storloom://agents-request {id, body} to every window; false when the event was refused.
bool emit_agents_request(framework::App& app, const std::string& id, const std::string& body);
// The sender of a listener: through `app` while it lives, false once it is gone.
EventSender window_sender(const std::shared_ptr<framework::App>& app);

class AgentBridge {
 public:
  enum class KeyCheck { kAccepted, kUnknown, kSwitchedOff };

  struct Forwarded {
    enum class Kind { kAnswer, kNoAnswer, kTimedOut, kNoProject, kUnreachable } kind;
    std::string body;  // the window's text, for kAnswer
  };

  AgentBridge(std::string project, std::shared_ptr<AgentStore> store,
              std::shared_ptr<PendingRequests> pending, std::uint64_t generation,
              std::chrono::milliseconds answer_wait, EventSender sender);

  // Whether the key belongs to this listener's project, which lets agents in; records its use.
  KeyCheck authorize(std::string_view key);
  // Hands the body to the window and waits for its answer, at most the answer wait.
  Forwarded forward(const std::string& body);

  const std::string& project() const { return project_; }

 private:
  const std::string project_;
  const std::shared_ptr<AgentStore> store_;
  const std::shared_ptr<PendingRequests> pending_;
  const std::uint64_t generation_;
  const std::chrono::milliseconds answer_wait_;
  const EventSender sender_;
};

}  // namespace storloom::agents
