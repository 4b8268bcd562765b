// The system's file choosers (GTK's native file chooser) for a folder, a file to open and a place
// to save, shown on the main loop by one chooser routine.
//
// Call from any thread but the main one while the main loop runs: the chooser is built and shown
// by a callback posted to the default main context, and the caller waits for the person's answer.
// On the main thread itself the chooser runs in a nested loop instead, so a caller there never
// waits for a loop it is blocking.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/dialogs.h"

namespace storloom::shell::gtk {

// The chosen path; none when cancelled or when the choice has no local path.
std::optional<std::filesystem::path> choose_folder_native(const std::string& title);
// One file; a title only when the request has one; the filter offers each extension in any
// ASCII case; no extensions, no filter.
std::optional<std::filesystem::path> choose_open_native(const platform::OpenRequest& request);
// The suggested name proposed and kept as typed; replacing a file is confirmed first.
std::optional<std::filesystem::path> choose_save_native(const platform::SaveRequest& request);

// The GTK pattern of an extension that matches it in any ASCII case ("fdx" gives "*.[fF][dD][xX]").
std::string any_case_pattern(const std::string& extension);

}  // namespace storloom::shell::gtk
