/*
 * Runs the endpoint's accept thread and swaps it when another project is served. start binds the
 * port, opens a new generation of pending requests and gives the thread a bridge tied to it; the
 * thread then hands each accepted connection to a thread of its own. Connection threads are
 * detached and can outlive the listener, so what they use is copied or shared with them. Stopping
 * clears the pending requests first and only then ends the accept thread.
 */
#include "agents/listener.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

#include "agents/agents.h"
#include "agents/connection.h"
#include "agents/http.h"
#include "framework/app.h"
#include "platform/deadline.h"
#include "platform/loopback.h"

namespace storloom::agents {
namespace {

// How long the accept loop waits before it looks at the stop flag again by itself; a stop
// wakes it at once with a connection of its own.
constexpr std::chrono::milliseconds kAcceptPass{1000};
// A pause after a failed accept, so an error that persists does not keep the loop spinning.
constexpr std::chrono::milliseconds kAcceptRetry{50};
constexpr int kBacklog = 64;

void name_thread(const char* name) { (void)::pthread_setname_np(::pthread_self(), name); }

void accept_loop(platform::LoopbackListener& listener, const std::atomic<bool>& stop,
                 const ListenerConfig& config, const std::shared_ptr<AgentBridge>& bridge) {
  const std::uint16_t port = listener.port();
  // Shared, because a detached connection thread may lower the count after this loop has returned.
  auto live = std::make_shared<std::atomic<int>>(0);
  for (;;) {
    auto accepted = listener.accept(kAcceptPass);
    // Checked before the result is looked at, so the connection that wakes the loop is not served.
    if (stop.load()) return;
    if (!accepted) {
      spdlog::debug("storloom: an AI agent's connection could not be taken: {}",
                    accepted.error().message());
      std::this_thread::sleep_for(kAcceptRetry);
      continue;
    }
    // No error and no socket: the wait ran out without a connection.
    if (!*accepted) continue;
    platform::LoopbackSocket socket = std::move(**accepted);
    if (!socket.peer_is_loopback()) continue;
    // fetch_add gives the count before this connection. With a limit of 2, the first two see 0 and
    // 1 and go on; a third sees 2, is taken off again and refused. Only this thread raises the
    // count.
    if (live->fetch_add(1) >= config.live_connections) {
      live->fetch_sub(1);
      refuse_busy(std::move(socket), config, port);
      continue;
    }
    try {
      std::thread([socket = std::move(socket), config, port, bridge, live]() mutable {
        name_thread("storloom-agent");
        // An exception leaving a thread's function would end the whole process. Catching it here
        // also lets the count below be lowered after a failure.
        try {
          serve_connection(std::move(socket), config, port, *bridge);
        } catch (const std::exception& error) {
          // Out of memory for a large body, say: the connection just closes.
          spdlog::warn("storloom: could not serve an AI agent's connection: {}", error.what());
        }
        live->fetch_sub(1);
      }).detach();
    } catch (const std::system_error& error) {
      spdlog::warn("storloom: could not serve an AI agent's connection: {}", error.what());
      live->fetch_sub(1);
    }
  }
}

// Takes everything by value, so the thread can finish by itself even after shut_down has detached
// it and the handle is gone.
void run_accept_loop(platform::LoopbackListener listener, std::shared_ptr<std::atomic<bool>> stop,
                     ListenerConfig config, std::shared_ptr<AgentBridge> bridge) {
  name_thread("storloom-agents");
  try {
    accept_loop(listener, *stop, config, bridge);
  } catch (const std::exception& error) {
    spdlog::error("storloom: the AI agents' listener stopped: {}", error.what());
  }
}

// Raises the flag, wakes the accept loop with a connection to its port and joins it.
void shut_down(ListenerHandle& handle, std::chrono::milliseconds wake_timeout) {
  // Must be set before the wake-up connection, or the loop could wake, see no stop and treat that
  // connection as an agent's.
  handle.stop->store(true);
  // The wake-up connection is closed again at once.
  const bool woke =
      platform::connect_loopback(handle.port, platform::Deadline::after(wake_timeout)).has_value();
  // Without a wake-up, a join might wait out the accept pass, so the thread is let go and sees the
  // flag by itself later. It must be detached, because destroying a joinable std::thread ends the
  // process.
  if (!woke) {
    spdlog::warn("storloom: the AI agents' listener could not be woken to stop");
    handle.accept_thread.detach();
    return;
  }
  handle.accept_thread.join();
}

}  // namespace

std::string endpoint_address(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/mcp";
}

void stop_listener(framework::App& app) {
  if (auto agents = app.state<agents::Agents>()) listener::stop(*agents);
}

namespace listener {

Started start(agents::Agents& agents, const std::string& project, std::shared_ptr<AgentStore> store,
              EventSender sender) {
  std::lock_guard lock(agents.slot_lock);
  const ListenerConfig config = agents.config;
  if (agents.slot) {
    // The running listener keeps its own store and sender; the ones passed in are not used.
    if (agents.slot->project == project) {
      return Started{.listening = true, .port = agents.slot->port, .problem = std::nullopt};
    }
    // Taken out of the slot first, so if the new port cannot be had the slot is left empty and
    // start answers that nothing is listening.
    std::unique_ptr<ListenerHandle> replaced = std::move(agents.slot);
    clear_pending(agents);
    shut_down(*replaced, config.wake_timeout);
  }
  const std::uint64_t generation = agents.pending->begin_generation();

  // Also undoes the generation begun above, since no listener will serve it.
  auto fail = [&](const std::error_code& error) {
    clear_pending(agents);
    spdlog::warn("storloom: could not listen for AI agents on port {}: {}", config.port,
                 error.message());
    return Started{.listening = false,
                   .port = config.port,
                   .problem = http::listen_problem(error, config.port)};
  };
  auto bound = platform::listen_loopback(config.port, kBacklog);
  if (!bound) return fail(bound.error());
  // Read from the socket before it is moved into the thread; it can differ from config.port when
  // that is 0 and the system picks one.
  const std::uint16_t port = bound->port();
  // The store is copied here, not moved, because the handle below needs it too.
  auto bridge = std::make_shared<AgentBridge>(project, store, agents.pending, generation,
                                              config.answer_wait, std::move(sender));
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::thread accept_thread;
  try {
    accept_thread = std::thread(run_accept_loop, std::move(*bound), stop_flag, config, bridge);
  } catch (const std::system_error& error) {
    return fail(error.code());
  }
  // Filled only once the thread exists, so a slot that is set always has a thread to join.
  agents.slot =
      std::make_unique<ListenerHandle>(ListenerHandle{.project = project,
                                                      .store = std::move(store),
                                                      .accept_thread = std::move(accept_thread),
                                                      .stop = std::move(stop_flag),
                                                      .port = port});
  return Started{.listening = true, .port = port, .problem = std::nullopt};
}

void stop(agents::Agents& agents) {
  // The slot lock stays held through the join, so a start that comes meanwhile finds the port
  // free and its own generation untouched.
  std::lock_guard lock(agents.slot_lock);
  std::unique_ptr<ListenerHandle> handle = std::move(agents.slot);
  // Runs even with an empty slot, and before the join.
  clear_pending(agents);
  if (handle) shut_down(*handle, agents.config.wake_timeout);
}

// Does not take the slot lock, because start and stop call it while holding that lock.
void clear_pending(agents::Agents& agents) { agents.pending->clear(); }

std::optional<std::uint16_t> serving(agents::Agents& agents, const std::string& project) {
  // Waits while a start or stop is under way, so the answer is not taken from a half-made change.
  std::lock_guard lock(agents.slot_lock);
  if (agents.slot && agents.slot->project == project) return agents.slot->port;
  return std::nullopt;
}

}  // namespace listener
}  // namespace storloom::agents

namespace storloom::agents {

// Shared with each bridge, so the pending requests outlive this object while a connection thread
// still uses them.
Agents::Agents() : pending(std::make_shared<agents::PendingRequests>()) {}

// A handle destroyed with its thread still joinable would end the process, so the listener is
// stopped first.
Agents::~Agents() { agents::listener::stop(*this); }

}  // namespace storloom::agents
