#include "state/managed_states.h"

#include <memory>

#include "state/agents.h"
#include "state/app_state.h"
#include "state/open_links.h"
#include "state/plugin_processes.h"
#include "state/sign_in_listener.h"

namespace storloom::state {

std::expected<void, std::string> register_managed_states(lib::App& app) {
  if (auto r = app.manage(std::make_shared<Agents>()); !r) return r;
  if (auto r = app.manage(std::make_shared<AppState>()); !r) return r;
  if (auto r = app.manage(std::make_shared<SignInListener>()); !r) return r;
  if (auto r = app.manage(std::make_shared<OpenLinks>()); !r) return r;
  return app.manage(std::make_shared<PluginProcesses>());
}

}  // namespace storloom::state
