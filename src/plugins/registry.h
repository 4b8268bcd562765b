// The plugins folder: one folder per installed plugin with its stored package (package.json),
// its decoded files and its state (plugin.json), read and written here.
//
// Every read-modify-write of a plugin.json (install, switch, the program start's recorded answer)
// holds state_lock() from the read to the write, so that two writers never drop each other's
// change. The lock is never held during a program stop, a dialog or a keychain call.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"
#include "framework/app.h"
#include "json/json.h"
#include "state/app_state.h"

namespace storloom::plugins {

// The remembered answer to running a plugin's program.
struct ProgramAnswer {
  std::string package_hash;
  std::string command;
  std::vector<std::string> args;
  bool run = false;

  friend bool operator==(const ProgramAnswer&, const ProgramAnswer&) = default;
};

// plugin.json. The empty state (a missing or damaged file) is a default-made one.
struct PluginState {
  std::string installed_at;
  std::vector<std::string> enabled_in;
  std::string package_hash;  // left out of the file when empty
  std::optional<ProgramAnswer> program_answer;

  friend bool operator==(const PluginState&, const PluginState&) = default;
};

struct InstalledPlugin {
  std::string id;
  PluginState state;
  json::Value manifest;  // package.json's "manifest", or null
};

// The process-wide lock around every read-modify-write of a plugin.json.
std::mutex& state_lock();

// <data>/plugins, or "unavailable" "plugins.install" when the data folder is unknown. Not created.
std::expected<std::filesystem::path, CommandError> plugins_folder(const framework::App& app);

// The open project's id, or none (see state::open_project_id).
using state::open_project_id;

// A plugin folder is always <plugins folder>/<id>: the files in it are read and written beneath
// the plugins folder without following a link (fs/beneath.h), so a plugin folder, plugin.json or
// package.json that is a link reads as missing and is never written through.

// plugin.json's state, or none when it is missing, unreadable, not one JSON object, repeats a
// key, lacks "installedAt", has a value of the wrong type or an incomplete programAnswer.
std::optional<PluginState> read_plugin_state(const std::filesystem::path& plugin_folder);
// The state's text: indented, keys in their fixed order, no final newline.
std::string plugin_state_text(const PluginState& state);
// Writes plugin.json whole through fs::write_atomic_beneath.
std::expected<void, CommandError> write_plugin_state(const std::filesystem::path& plugin_folder,
                                                     const PluginState& state);

// The installed plugin: not_installed_error for a bad id or a package.json that cannot be read;
// CommandError::from_json when it is not JSON; the state read alongside.
std::expected<InstalledPlugin, CommandError> read_plugin(
    const std::filesystem::path& plugins_folder, std::string_view id);

// {enabled, installedAt, manifest, secretsSet}.
json::Value plugin_summary(const InstalledPlugin& plugin, const std::optional<std::string>& project,
                           const std::vector<std::string>& secret_names);

// Removes a folder and everything in it beneath its parent (fs::remove_tree_beneath): a link is
// removed itself, never what it points at. Nothing there is success.
std::error_code remove_tree(const std::filesystem::path& folder);

}  // namespace storloom::plugins
