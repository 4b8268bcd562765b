// Opening a folder as a project root, and the project's studio agreement file.
//
// Stateless: every function looks at the disk as it is at that moment and may run on any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "error/command_error.h"

namespace storloom::paths {

// The folder's canonical path (every link resolved) when it is a folder, else "not-found" (the
// path cannot be resolved; the message ends with root_error_text) or "invalid" (not a folder).
std::expected<std::filesystem::path, CommandError> open_root(const std::filesystem::path& folder);

// The sentence that says why a folder could not be opened, chosen by the kind of failure.
std::string_view root_error_text(const std::error_code& error);

// <root>/.storloom/state/studio.json, whose contents belong to the studio link.
std::filesystem::path studio_state_path(const std::filesystem::path& root);
// The same file relative to the root, for the writers below a root (fs/beneath.h).
std::filesystem::path studio_state_relative();
// Whether the studio agreement file is a regular file (links followed); false on any failure.
bool has_studio_state(const std::filesystem::path& root);

}  // namespace storloom::paths
