// Agents: the AI agents' managed state: the requests waiting for the window, the agent store and
// the listener slot.
//
// Locks, never held together with AppState: `slot_lock` guards the running listener and is held
// through a whole start or stop (a replaced listener's join included); the pending lock (inside
// PendingRequests) is taken after it, never before; `store_lock` only guards finding the store.
// Connection threads share ownership of the store and the pending requests, never of Agents
// itself; dropping Agents stops its listener. `config` and `event_sender` are read by each
// start and set only before starts (the harness and tests).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agents/config.h"
#include "agents/pending.h"

namespace storloom::agents {
class AgentStore;
struct ListenerHandle;
}  // namespace storloom::agents

namespace storloom::agents {

class Agents {
 public:
  Agents();
  ~Agents();
  Agents(const Agents&) = delete;
  Agents& operator=(const Agents&) = delete;

  agents::ListenerConfig config;
  // Replaces the window's event sender for listeners started afterwards (tests); false: the
  // request could not be handed over.
  std::function<bool(const std::string& id, const std::string& body)> event_sender;

  const std::shared_ptr<agents::PendingRequests> pending;

  std::mutex store_lock;
  std::shared_ptr<agents::AgentStore> store;  // guarded by store_lock; found on first use

  std::mutex slot_lock;
  std::unique_ptr<agents::ListenerHandle> slot;  // guarded by slot_lock; null: stopped
};

}  // namespace storloom::agents
