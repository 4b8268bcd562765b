// The storloom program's App and window inside a test process: the App over folders below one
// base folder, with the managed states and the asset scope, and the main window built from the
// "main" configuration with its page loaded and ready.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "audio/take_server.h"
#include "framework/app.h"
#include "platform/dialogs.h"
#include "shell/gtk/main_window.h"

namespace storloom::e2e {

// The App's takes' listener is made with `takes` (the program's own by default).
std::expected<std::shared_ptr<framework::App>, std::string> new_app(
    const std::filesystem::path& base, std::shared_ptr<platform::Dialogs> dialogs,
    audio::TakeServerConfig takes = {});

// Opens the main window with `options` (a fresh invoke key when it has none) and iterates the
// main loop until the page says it is ready.
std::expected<shell::gtk::MainWindow*, std::string> open_main_window(
    shell::gtk::WindowOptions options);

}  // namespace storloom::e2e
