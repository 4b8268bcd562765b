/*
 * Fills the services record with callbacks that forward to the state, settings and backup code.
 * They capture nothing and work on the app handed over at the call, so they may outlive this
 * function. Failures of opening and of refreshing travel back to the caller, while a failure to
 * remember a project is dropped.
 */
#include "shell/startup_project.h"

#include "backup/backup.h"
#include "settings/recent_projects.h"
#include "state/app_state.h"
#include "state/open_project.h"

namespace storloom::shell {

void add_project_startup_services(StartupServices& services) {
  services.open_project = [](std::shared_ptr<framework::App> app,
                             const std::string& path) -> std::expected<void, CommandError> {
    auto state = app->state<state::AppState>();
    // This check has to come before the dereference of the state in the open call below.
    if (!state) {
      return std::unexpected(CommandError::internal("StorLoom could not start its project state.",
                                                    "AppState is not managed"));
    }
    auto opened = state::open_project(app, *state, path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Start-up does not wait for the index's first pass: the wait handle is let go here.
    return {};
  };
  services.remember_recent_project = [](framework::App& app, const std::string& path) {
    (void)settings::remember_recent_project(app, path);
  };
  services.backup_on_open = [](std::shared_ptr<framework::App> app) {
    backup::backup_on_open(app);
  };
  services.periodic_backup_loop = [](std::shared_ptr<framework::App> app) {
    backup::periodic_backup_loop(app);
  };
  services.refresh_recent_projects = [](framework::App& app) -> std::expected<void, CommandError> {
    auto refreshed = settings::refresh_recent_projects(app);
    // Only the error is passed on; whatever a successful refresh yields is dropped, so the caller
    // learns just that it worked.
    if (!refreshed) return std::unexpected(std::move(refreshed.error()));
    return {};
  };
}

}  // namespace storloom::shell
