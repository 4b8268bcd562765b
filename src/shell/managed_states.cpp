/*
 * Registers the application's shared states with the App and queues the exit steps that wind four
 * of them down. All registrations come first and each returns its error at once, so a refused
 * state means no exit step is added by this call. The steps go into the process's exit hooks,
 * which on_run_event runs on ExitRequested, and they reach their states only through weak
 * pointers.
 */
#include "shell/managed_states.h"

#include <memory>

#include "agents/agents.h"
#include "agents/listener.h"
#include "audio/take_server.h"
#include "backup/backup.h"
#include "links/open_links.h"
#include "plugins/plugin_processes.h"
#include "plugins/process.h"
#include "shell/exit.h"
#include "signin/listener.h"
#include "state/app_state.h"

namespace storloom::shell {

std::expected<void, std::string> register_managed_states(framework::App& app,
                                                         audio::TakeServerConfig takes_config) {
  // Kept in a local as well as handed to the App, because an exit step below needs a weak pointer
  // to it; states without an exit step are passed straight in.
  auto agents = std::make_shared<agents::Agents>();
  if (auto r = app.manage(agents); !r) return r;
  if (auto r = app.manage(std::make_shared<state::AppState>()); !r) return r;
  if (auto r = app.manage(std::make_shared<signin::SignInListener>()); !r) return r;
  if (auto r = app.manage(std::make_shared<links::OpenLinks>()); !r) return r;
  auto programs = std::make_shared<plugins::PluginProcesses>();
  if (auto r = app.manage(programs); !r) return r;
  auto backups = std::make_shared<backup::BackupRuns>();
  if (auto r = app.manage(backups); !r) return r;
  // Started with the window (shell/gtk/schemes.cpp), which plays takes from it.
  auto takes = std::make_shared<audio::TakeServer>(takes_config);
  if (auto r = app.manage(takes); !r) return r;

  // The exit steps, in the order they run. Each holds its state weakly: an App that is gone
  // (a test's) leaves nothing to stop.
  auto& hooks = process_exit_hooks();
  hooks.add("plugin programs", [weak = std::weak_ptr<plugins::PluginProcesses>(programs)] {
    // lock() gives a shared pointer that keeps the state alive until the stop call returns.
    if (auto held = weak.lock()) plugins::process::stop_all(*held);
  });
  hooks.add("agents listener", [weak = std::weak_ptr<agents::Agents>(agents)] {
    if (auto held = weak.lock()) agents::listener::stop(*held);
  });
  hooks.add("takes listener", [weak = std::weak_ptr<audio::TakeServer>(takes)] {
    if (auto held = weak.lock()) held->stop();
  });
  hooks.add("backup runs", [weak = std::weak_ptr<backup::BackupRuns>(backups)] {
    if (auto held = weak.lock()) backup::stop_runs_at_exit(*held);
  });
  return {};
}

}  // namespace storloom::shell
