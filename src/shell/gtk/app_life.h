// The application's life around its window on GTK: the start-up steps once the window exists,
// links handed over by later launches and the launch's own link, delivered as run events on the
// main loop.
//
// start_application_life runs once, on the main thread, right after the main window is built.
// The socket server it starts hands each link to the main loop and never waits for it.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "framework/app.h"
#include "shell/setup.h"
#include "shell/single_instance.h"

namespace storloom::shell::gtk {

// The start-up steps' services as far as they are built in this program.
StartupServices default_startup_services();

// Runs the start-up steps, then starts taking links from other launches and queues the
// launch's own link (if any) behind the steps. Fails only as run_startup_steps does.
std::expected<void, std::string> start_application_life(const std::shared_ptr<framework::App>& app,
                                                        const StartupInputs& inputs,
                                                        const StartupServices& services,
                                                        LaunchPlan plan);

}  // namespace storloom::shell::gtk
