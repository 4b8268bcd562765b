// The installed plugins as the plugin commands change and read them: the list, switching one on
// or off for a project, removing one with its secrets, and reading one of its files.
//
// Everything is read beneath the plugins folder (see registry.h); a switch holds state_lock()
// from its read to its write. The callers stop a plugin's program themselves: before a removal,
// and after a plugin is switched off.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"
#include "plugins/registry.h"

namespace storloom::plugins {

// The plugins whose folder is named by a plugin id, in byte order of id. A plugin that cannot be
// read is logged and left out; a plugins folder that cannot be read gives none.
std::vector<InstalledPlugin> list_plugins(const std::filesystem::path& plugins_folder);

// Adds `project` to the plugin's enabledIn (kept sorted) or takes it out; switching on forgets
// a remembered answer that refused the program. Answers the plugin as written.
std::expected<InstalledPlugin, CommandError> set_plugin_enabled(
    const std::filesystem::path& plugins_folder, std::string_view id, const std::string& project,
    bool enabled);

// Removes the plugin's folder and forgets its secrets; not_installed_error when the id is bad or
// the folder holds no package.json.
std::expected<void, CommandError> remove_plugin(const std::filesystem::path& plugins_folder,
                                                std::string_view id);

// The bytes of the plugin's file at `path` (the plugin path rule, below its "files"), read
// without following a link; no_such_file_error for anything else.
std::expected<std::string, CommandError> read_plugin_file(
    const std::filesystem::path& plugins_folder, std::string_view id, std::string_view path);

}  // namespace storloom::plugins
