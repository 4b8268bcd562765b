// The run-event handler: links the desktop opened the application with, and the exit.
//
// on_run_event is called on the main thread for every run event. For opened links it takes the
// sign-in lock and then the OpenLinks lock, one at a time and briefly, and never AppState. The
// exit step runs the process's exit hooks (exit.h) and returns; the caller then ends the process.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/app.h"
#include "links/opened_url.h"

namespace storloom::shell {

inline constexpr std::string_view kOpenLinkEvent = "storloom://open-link";

// The system opened the application with these URL texts, in this order.
struct OpenedUrls {
  std::vector<std::string> urls;
};
// The event loop's last event.
struct ExitRequested {};
// Anything else (ready, window events, reopen ...): left alone.
struct OtherRunEvent {};
using RunEvent = std::variant<OpenedUrls, ExitRequested, OtherRunEvent>;

// Never fails towards its caller. A missing SignInListener or OpenLinks state is a broken
// start-up and ends the process.
void on_run_event(framework::App& app, const RunEvent& event);

// The exit path: the exit run event, then the log flushed and the process ended with `status`.
// Main thread; never returns.
[[noreturn]] void exit_application(framework::App& app, int status);

}  // namespace storloom::shell
