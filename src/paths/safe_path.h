// Safe project paths: every path the window names is resolved inside the project root.
//
// A project root is absolute and canonical (every symbolic link resolved), exactly as
// open_root answers it.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "error/command_error.h"

namespace storloom::paths {

// The path to use for `relative` inside `root`, or the "permission-denied" refusal.
std::expected<std::filesystem::path, CommandError> resolve_in_project(
    const std::filesystem::path& root, std::string_view relative);
// The refusal for a relative path that leads outside the project.
CommandError outside_project(std::string_view relative);

}  // namespace storloom::paths
