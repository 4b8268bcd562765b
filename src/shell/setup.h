// What happens once the event loop is ready, after the main window exists: the start-up project
// is chosen and opened, recorded among the recent projects, a due backup may start, the periodic
// backup thread starts and the recent projects are checked again.
//
// run_startup_steps runs once, on the main thread, before the window's page can send a command,
// so the page's first command already sees the start-up project open (or not). It holds no lock
// of its own. Only a failure to start the periodic thread stops start-up; every other failure is
// logged or dropped and the application carries on with no project open.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"
#include "framework/app.h"

namespace storloom::shell {

inline constexpr const char* kProjectEnvironmentVariable = "STORLOOM_PROJECT";

// The start-up project from the command line (`arguments` includes the program path) or the
// environment. Only the first argument after the program path is looked at: it is the project
// unless it begins with "-" (an empty argument counts as present). A first argument that is not
// valid UTF-8 cannot name a project either and is treated like one beginning with "-". Otherwise
// `environment_value` (STORLOOM_PROJECT) when it is set, valid UTF-8 and not empty.
std::optional<std::string> startup_project(std::span<const std::string> arguments,
                                           std::optional<std::string_view> environment_value);

// The services the start-up steps call. Each is wired by the part of the core that owns it; one
// left empty is skipped (an empty `open_project` counts as no start-up project at all).
struct StartupServices {
  // Opens the project and makes it the open one. Any wait handle the open hands back is dropped
  // by the wrapper: start-up does not wait for the index's first catch-up pass.
  std::function<std::expected<void, CommandError>(std::shared_ptr<framework::App>,
                                                  const std::string&)>
      open_project;
  // Result dropped: a recent-projects list that cannot be written is neither logged nor shown.
  std::function<void(framework::App&, const std::string&)> remember_recent_project;
  std::function<void(std::shared_ptr<framework::App>)> backup_on_open;
  // Runs until the process ends, on a detached thread of its own.
  std::function<void(std::shared_ptr<framework::App>)> periodic_backup_loop;
  std::function<std::expected<void, CommandError>(framework::App&)> refresh_recent_projects;
  // Starts a detached thread; false when it cannot. Tests replace it to make the start fail.
  std::function<bool(std::function<void()>)> spawn_detached = spawn_detached_thread;

  static bool spawn_detached_thread(std::function<void()> body);
};

struct StartupInputs {
  std::vector<std::string> arguments;  // program path first
  std::optional<std::string> environment_project;

  // The process's own command line and STORLOOM_PROJECT.
  static StartupInputs from_process(int argc, const char* const* argv);
};

// Steps after the main window: project, recent projects, backups. The only failure is the text
// "failed to spawn thread".
std::expected<void, std::string> run_startup_steps(const std::shared_ptr<framework::App>& app,
                                                   const StartupInputs& inputs,
                                                   const StartupServices& services);

}  // namespace storloom::shell
