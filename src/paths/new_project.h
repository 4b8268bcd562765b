// Where a new project's folder goes, and where the practice project lives.
//
// Stateless; may run on any thread. Only make_new_child creates a folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/command_error.h"

namespace storloom::paths {

// A folder name made from a project name that every common file system accepts: reserved and
// control characters become spaces, no leading dots, at most 80 characters, no trailing spaces
// or dots, never empty, never a reserved device name. Never fails.
std::string folder_name_for_project(std::string_view name);

// parent/name when nothing is found there (links followed), else the first free
// "name 2", "name 3", ... The answer may be taken by someone else before the caller uses it.
std::filesystem::path unique_child(const std::filesystem::path& parent, std::string_view name);

// Makes a new child of `parent` (created with its parents when missing) named `name`, or
// "name 2", "name 3", ... The last component is made on its own with mkdir, so a folder that
// appears between the look and the make (or a dangling link of that name) moves on to the next
// name instead of being taken over. A failure is CommandError::from_io.
std::expected<std::filesystem::path, CommandError> make_new_child(
    const std::filesystem::path& parent, const std::string& name);

// The practice project's folder: "Practice project" in the application's data folder (null
// when this computer gives it none).
std::expected<std::filesystem::path, CommandError> practice_project_dir(
    const std::optional<std::filesystem::path>& data_folder);

// Whether a folder is the practice project's: canonical paths compared when both exist, else the
// texts compared as paths. False for the empty text and when there is no data folder.
bool is_practice_project(const std::optional<std::filesystem::path>& data_folder,
                         std::string_view folder);

}  // namespace storloom::paths
