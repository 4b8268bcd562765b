// The system's folder picker (GTK's native file chooser), shown on the main loop.
//
// Call from any thread but the main one while the main loop runs: the picker is built and shown
// by a callback posted to the default main context, and the caller waits for the person's answer.
// On the main thread itself the picker runs in a nested loop instead, so a caller there never
// waits for a loop it is blocking.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace storloom::platform::gtk {

// The chosen folder's local path; none when cancelled or when the choice has no local path.
std::optional<std::filesystem::path> choose_folder_native(const std::string& title);

}  // namespace storloom::platform::gtk
