// The project part of the start-up steps: opening the start-up project (without waiting for the
// index's first pass), remembering it among the recent projects (the practice project too), the
// backup on open, the periodic backup loop and checking the recent projects again.
#pragma once

#include "shell/setup.h"

namespace storloom::shell {

// Fills every service of `services` but spawn_detached.
void add_project_startup_services(StartupServices& services);

}  // namespace storloom::shell
