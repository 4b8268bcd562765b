// Asking the person for a folder through the system's folder picker.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lib/app.h"

namespace storloom::interchange {

// Shows the folder picker with `title` and waits for the answer, blocking the calling thread (a
// pool thread: the picker itself runs on the main loop). None when the person cancels, the choice
// is not a local path, or the picker cannot be shown. Never fails.
std::optional<std::filesystem::path> choose_folder(lib::App& app, const std::string& title);

}  // namespace storloom::interchange
