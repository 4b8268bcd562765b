#include "state/managed_states.h"

#include <memory>

#include "agents/listener.h"
#include "lib/exit.h"
#include "state/agents.h"
#include "state/app_state.h"
#include "state/open_links.h"
#include "state/plugin_processes.h"
#include "state/sign_in_listener.h"

namespace storloom::state {

std::expected<void, std::string> register_managed_states(lib::App& app) {
  auto agents = std::make_shared<Agents>();
  if (auto r = app.manage(agents); !r) return r;
  if (auto r = app.manage(std::make_shared<AppState>()); !r) return r;
  if (auto r = app.manage(std::make_shared<SignInListener>()); !r) return r;
  if (auto r = app.manage(std::make_shared<OpenLinks>()); !r) return r;
  if (auto r = app.manage(std::make_shared<PluginProcesses>()); !r) return r;

  // The exit steps, in the order they run. Each holds its state weakly: an App that is gone
  // (a test's) leaves nothing to stop.
  auto& hooks = lib::process_exit_hooks();
  hooks.add("agents listener", [weak = std::weak_ptr<Agents>(agents)] {
    if (auto held = weak.lock()) agents::listener::stop(*held);
  });
  return {};
}

}  // namespace storloom::state
