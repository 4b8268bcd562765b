// The start of the application on GTK: assembles the application handle, the generated context
// and the log, builds the main window when the main loop is ready and runs the loop until the
// window closes or the process is asked to stop (SIGTERM, SIGINT).
#pragma once

namespace storloom::lib {

// Exit statuses of a start that did not reach the main loop.
inline constexpr int kExitStartFailed = 1;
inline constexpr int kExitContextFailed = 101;

// Runs the application and answers the process's exit status. Main thread only, once, after
// prepare_process().
int run(int argc, char** argv);

}  // namespace storloom::lib
