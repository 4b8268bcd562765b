/*
 * Lists installed plugins, switches one on or off for a project, removes one, and reads single
 * files from one. The plugins folder is the source for all of this; no list is held here between
 * calls. Removal and file reads turn the id into a folder first, so a malformed id is answered as
 * not installed before the disk is touched. Switching is a read, change and write of the plugin's
 * state under state_lock().
 */
#include "plugins/installed.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "framework/log.h"
#include "fs/beneath.h"
#include "plugins/identity.h"
#include "plugins/secrets.h"
#include "text/utf8.h"

namespace storloom::plugins {

namespace stdfs = std::filesystem;

std::vector<InstalledPlugin> list_plugins(const stdfs::path& plugins_folder) {
  std::vector<InstalledPlugin> found;
  std::error_code error;
  stdfs::directory_iterator entries(plugins_folder, error);
  // A folder that cannot be opened, a missing one included, counts as holding no plugins.
  if (error) return found;
  for (auto it = entries; it != stdfs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = text::utf8_lossy(it->path().filename().native());
    std::error_code kind_error;
    // The directory test also passes over plain files whose names satisfy the id rule, as the
    // secrets list's name does.
    if (!it->is_directory(kind_error) || !is_plugin_id(name)) continue;
    auto plugin = read_plugin(plugins_folder, name);
    if (!plugin) {
      framework::target_logger("storloom_desktop::plugins")
          ->warn("storloom: the plugin in {} could not be read: {}", name,
                 plugin.error().message());
      // One unreadable plugin is logged and left out, so it cannot hide the others.
      continue;
    }
    found.push_back(std::move(*plugin));
  }
  // Directory iteration has no defined order; sorting by id keeps the result stable between calls.
  std::sort(found.begin(), found.end(),
            [](const InstalledPlugin& a, const InstalledPlugin& b) { return a.id < b.id; });
  return found;
}

std::expected<InstalledPlugin, CommandError> set_plugin_enabled(const stdfs::path& plugins_folder,
                                                                std::string_view id,
                                                                const std::string& project,
                                                                bool enabled) {
  // Held from the read to the write: install_plugin rewrites the same state under this lock, and a
  // change made between the two would be lost.
  std::lock_guard lock(state_lock());
  auto plugin = read_plugin(plugins_folder, id);
  if (!plugin) return std::unexpected(std::move(plugin.error()));
  auto& list = plugin->state.enabled_in;
  // Erasing first keeps a project from being listed twice when it is enabled again, and makes
  // disabling an unlisted one harmless. Enabling "b" in a, c gives a, b, c.
  std::erase(list, project);
  if (enabled) {
    list.push_back(project);
    std::sort(list.begin(), list.end());
    // Enabling drops a remembered refusal to run the program but keeps a remembered consent;
    // disabling leaves either answer alone.
    if (plugin->state.program_answer && !plugin->state.program_answer->run) {
      plugin->state.program_answer.reset();
    }
  }
  if (auto written = write_plugin_state(plugins_folder / id, plugin->state); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::move(*plugin);
}

std::expected<void, CommandError> remove_plugin(const stdfs::path& plugins_folder,
                                                std::string_view id) {
  auto plugin_folder = plugins::plugin_folder(plugins_folder, id);
  if (!plugin_folder) return std::unexpected(std::move(plugin_folder.error()));
  std::error_code error;
  const auto status = stdfs::status(*plugin_folder / "package.json", error);
  // package.json marks a plugin as installed: a folder without it is reported as not installed and
  // left in place.
  if (error || !stdfs::exists(status)) return std::unexpected(not_installed_error(id));
  // Secrets go last, so a failed removal of the folder leaves them untouched.
  if ((error = remove_tree(*plugin_folder))) return std::unexpected(CommandError::from_io(error));
  return forget_plugin_secrets(plugins_folder, id);
}

std::expected<std::string, CommandError> read_plugin_file(const stdfs::path& plugins_folder,
                                                          std::string_view id,
                                                          std::string_view path) {
  auto plugin_folder = plugins::plugin_folder(plugins_folder, id);
  if (!plugin_folder) return std::unexpected(std::move(plugin_folder.error()));
  auto normalized = normalize_plugin_path(path);
  // The path stays relative to the plugins folder, so the read below covers the id and "files"
  // components too: "ui//main.js" of "acme.notes" becomes "acme.notes/files/ui/main.js".
  auto file = normalized ? join_inside(stdfs::path(id) / "files", *normalized) : std::nullopt;
  if (!file) return std::unexpected(no_such_file_error(id, path));
  // Read beneath the plugins folder without following a link: a link, wherever it points, is no
  // file of the plugin.
  auto bytes = fs::read_regular_beneath(plugins_folder, *file);
  // Every read failure gives the same answer as a refused path, so callers cannot tell a missing
  // file from an unreadable one.
  if (!bytes) return std::unexpected(no_such_file_error(id, path));
  return std::move(*bytes);
}

}  // namespace storloom::plugins
