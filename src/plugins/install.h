// Installing a plugin package into the plugins folder: checks, staged files, package.json and
// the new state. The caller stops the plugin's running program first.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include "error/command_error.h"
#include "json/json.h"
#include "plugins/registry.h"

namespace storloom::plugins {

// Checks the package (nothing is touched on a refusal), writes its files into a fresh staging
// folder (regular files only, created new, never through a link), swaps them in for `files`,
// writes package.json, then the state under state_lock(): enabledIn kept, the hash replaced, a
// remembered answer kept only when it let the program run for this very hash. Everything below
// the plugins folder is opened beneath it without following a link (fs/beneath.h): a link in the
// plugin's place, or at `files` or `.files-new`, fails the install with CommandError::from_io
// (ELOOP) or is removed as a link, and nothing is removed or written where a link points.
std::expected<InstalledPlugin, CommandError> install_plugin(
    const std::filesystem::path& plugins_folder, const json::Value& manifest,
    const std::map<std::string, std::string>& files, const std::string& installed_at);

}  // namespace storloom::plugins
