/*
 * Creates the shared state objects, hands each to the app and then adds exit hooks for three of
 * them. The first refusal returns at once with its error, so the hooks are added only after every
 * state was accepted.
 */
#include "state/managed_states.h"

#include <memory>

#include "agents/listener.h"
#include "commands/backup.h"
#include "lib/exit.h"
#include "plugins/process.h"
#include "state/agents.h"
#include "state/app_state.h"
#include "state/open_links.h"
#include "state/plugin_processes.h"
#include "state/sign_in_listener.h"

namespace storloom::state {

std::expected<void, std::string> register_managed_states(lib::App& app) {
  // Kept in a local because the hook below needs a weak pointer to this same object.
  auto agents = std::make_shared<Agents>();
  if (auto r = app.manage(agents); !r) return r;
  if (auto r = app.manage(std::make_shared<AppState>()); !r) return r;
  if (auto r = app.manage(std::make_shared<SignInListener>()); !r) return r;
  if (auto r = app.manage(std::make_shared<OpenLinks>()); !r) return r;
  auto programs = std::make_shared<PluginProcesses>();
  if (auto r = app.manage(programs); !r) return r;
  auto backups = std::make_shared<commands::backup::BackupRuns>();
  if (auto r = app.manage(backups); !r) return r;

  // The exit steps, in the order they run. Each holds its state weakly: an App that is gone
  // (a test's) leaves nothing to stop.
  auto& hooks = lib::process_exit_hooks();
  // The pointer is locked only when the hook runs, and the strong reference it yields keeps the
  // object alive until stop_all returns.
  hooks.add("plugin programs", [weak = std::weak_ptr<PluginProcesses>(programs)] {
    if (auto held = weak.lock()) plugins::process::stop_all(*held);
  });
  hooks.add("agents listener", [weak = std::weak_ptr<Agents>(agents)] {
    if (auto held = weak.lock()) agents::listener::stop(*held);
  });
  hooks.add("backup runs", [weak = std::weak_ptr<commands::backup::BackupRuns>(backups)] {
    if (auto held = weak.lock()) commands::backup::stop_runs_at_exit(*held);
  });
  return {};
}

}  // namespace storloom::state
