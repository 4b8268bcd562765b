// Asks the X server's toplevel window of a process, by its title, to close, the way a window
// manager does when the person clicks the close button (WM_DELETE_WINDOW). True when a window
// was found and the request went out.
#pragma once

#include <sys/types.h>

#include <string>

namespace storloom::testing {

bool request_window_close(pid_t pid, const std::string& title);

}  // namespace storloom::testing
