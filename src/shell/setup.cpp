/*
 * Works out which project to open at start-up and runs the steps around it through the callbacks
 * in StartupServices. from_process captures the command line and environment, startup_project
 * picks the path from them, and run_startup_steps opens it, then starts the periodic backup thread
 * and rechecks the recent projects. A project that fails to open is logged and the later steps
 * still run.
 */
#include "shell/setup.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "text/utf8.h"

namespace storloom::shell {

std::optional<std::string> startup_project(std::span<const std::string> arguments,
                                           std::optional<std::string_view> environment_value) {
  if (arguments.size() > 1) {
    const std::string& first = arguments[1];
    // With {"app", "--x"} the environment decides; with {"app", ""} the empty text itself is
    // returned and the environment is not consulted.
    if (!first.starts_with('-') && text::is_valid_utf8(first)) return first;
  }
  if (environment_value && !environment_value->empty() && text::is_valid_utf8(*environment_value)) {
    return std::string(*environment_value);
  }
  return std::nullopt;
}

bool StartupServices::spawn_detached_thread(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      // An exception that left the thread's function would end the whole process, so it is caught
      // inside the thread; the outer try covers only a thread that could not be created.
      try {
        body();
      } catch (const std::exception& e) {
        spdlog::error("storloom: a start-up thread stopped: {}", e.what());
      } catch (...) {
        spdlog::error("storloom: a start-up thread stopped");
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

StartupInputs StartupInputs::from_process(int argc, const char* const* argv) {
  StartupInputs inputs;
  // A null entry becomes an empty text, so later arguments keep their positions.
  for (int i = 0; i < argc; ++i) inputs.arguments.emplace_back(argv[i] ? argv[i] : "");
  if (const char* value = std::getenv(kProjectEnvironmentVariable)) {
    inputs.environment_project = value;
  }
  return inputs;
}

std::expected<void, std::string> run_startup_steps(const std::shared_ptr<framework::App>& app,
                                                   const StartupInputs& inputs,
                                                   const StartupServices& services) {
  std::optional<std::string> project;
  if (services.open_project) {
    std::optional<std::string_view> environment;
    if (inputs.environment_project) environment = *inputs.environment_project;
    project = startup_project(inputs.arguments, environment);
  }
  if (project) {
    auto opened = services.open_project(app, *project);
    if (!opened) {
      spdlog::error("storloom: could not open {}: {}", *project, opened.error().to_text());
    } else {
      // Recorded as recent before the backup on open looks at the project.
      if (services.remember_recent_project) services.remember_recent_project(*app, *project);
      if (services.backup_on_open) services.backup_on_open(app);
    }
  }

  // Started whether or not a project opened: a project opened later is backed up too.
  if (services.periodic_backup_loop) {
    // Copied, as is the shared App pointer, because the detached thread may outlive both
    // references passed to this call.
    auto loop = services.periodic_backup_loop;
    if (!services.spawn_detached([loop, app] { loop(app); })) {
      return std::unexpected(std::string("failed to spawn thread"));
    }
  }

  if (services.refresh_recent_projects) {
    if (auto refreshed = services.refresh_recent_projects(*app); !refreshed) {
      spdlog::warn("storloom: could not check the recent projects: {}",
                   refreshed.error().to_text());
    }
  }
  return {};
}

}  // namespace storloom::shell
