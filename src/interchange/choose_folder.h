// Asking the person for a folder or a file through the system's panels.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "framework/app.h"
#include "platform/dialogs.h"

namespace storloom::interchange {

// Shows the folder picker with `title` and waits for the answer, blocking the calling thread (a
// pool thread: the picker itself runs on the main loop). None when the person cancels, the choice
// is not a local path, or the picker cannot be shown. Never fails.
std::optional<std::filesystem::path> choose_folder(framework::App& app, const std::string& title);

// The open and save panels under the same rules.
std::optional<std::filesystem::path> choose_open_file(framework::App& app,
                                                      const platform::OpenRequest& request);
std::optional<std::filesystem::path> choose_save_file(framework::App& app,
                                                      const platform::SaveRequest& request);

}  // namespace storloom::interchange
