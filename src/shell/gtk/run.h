// The start of the application on GTK: assembles the application handle, the generated context
// and the log, builds the main window when the main loop is ready and runs the loop until the
// window closes or the process is asked to stop (SIGTERM, SIGINT).
#pragma once

#include <functional>

#include "framework/app.h"
#include "shell/single_instance.h"

namespace storloom::shell::gtk {

// Exit statuses of a start that did not reach the main loop.
inline constexpr int kExitStartFailed = 1;
inline constexpr int kExitContextFailed = 101;

// Runs the application and answers the process's exit status when it could not start; once the
// main loop runs the process ends on the exit path instead of returning. Main thread only, once,
// after prepare_process() and plan_launch(): `plan` carries the claimed instance socket and the
// launch's own link. `adjust`, when given, sees the application handle once its managed states
// are registered and before anything starts, so that a test's own program can change their
// settings (the agents' port); the application passes none.
using AdjustApp = std::function<void(framework::App&)>;
int run(int argc, char** argv, LaunchPlan plan = {}, const AdjustApp& adjust = {});

}  // namespace storloom::shell::gtk
