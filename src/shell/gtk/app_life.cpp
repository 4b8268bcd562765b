/*
 * Orders a launch: the start-up steps finish before links are served, and links from later
 * launches and from this one take the same path, queued as an OpenedUrls run event on the main
 * loop.
 */
#include "shell/gtk/app_life.h"

#include <utility>

#include "shell/gtk/main_loop.h"
#include "shell/run_events.h"
#include "shell/startup_project.h"

namespace storloom::shell::gtk {
namespace {

void deliver_on_main_loop(const std::shared_ptr<framework::App>& app, std::string url) {
  shell::gtk::post_to_main([app, url = std::move(url)] { on_run_event(*app, OpenedUrls{{url}}); });
}

}  // namespace

StartupServices default_startup_services() {
  StartupServices services;
  shell::add_project_startup_services(services);
  return services;
}

std::expected<void, std::string> start_application_life(const std::shared_ptr<framework::App>& app,
                                                        const StartupInputs& inputs,
                                                        const StartupServices& services,
                                                        LaunchPlan plan) {
  // A failed step returns before the server is started or the launch's own link is queued, so
  // neither outlives this call.
  if (auto started = run_startup_steps(app, inputs, services); !started) return started;
  if (plan.server) {
    plan.server->serve([app](std::string url) { deliver_on_main_loop(app, std::move(url)); });
    // Serves until the process ends; the exit path ends the process without destructors.
    (void)plan.server.release();
  }
  // Posted rather than run here, so the event is handled on a later turn of the main loop.
  if (plan.pending_url) deliver_on_main_loop(app, std::move(*plan.pending_url));
  return {};
}

}  // namespace storloom::shell::gtk
