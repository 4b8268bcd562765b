// Starting a plugin's program for the open project: the checks, the consent, the registry claim,
// the launch with a loopback port and a bearer token, and the wait until the program answers as
// a plugin does. Blocks for as long as a consent dialog is open and up to the readiness limit,
// so it runs on the App's task pool, never on the main thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/command_error.h"
#include "platform/dialogs.h"
#include "plugins/plugin_processes.h"

namespace storloom::plugins::process {

// What the window gets: "http://127.0.0.1:{port}" and 64 hexadecimal digits.
struct StartedProgram {
  std::string url;
  std::string token;
};

std::expected<StartedProgram, CommandError> start_program(
    const std::filesystem::path& plugins_folder, std::string_view plugin_id,
    const std::optional<std::string>& project_id, platform::Dialogs& dialogs,
    plugins::PluginProcesses& registry);

}  // namespace storloom::plugins::process
