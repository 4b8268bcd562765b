#include "commands/plugins.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "codec/base64.h"
#include "framework/command_context.h"
#include "framework/log.h"
#include "fs/beneath.h"
#include "paths/text_forms.h"
#include "plugins/identity.h"
#include "plugins/install.h"
#include "plugins/package.h"
#include "plugins/process.h"
#include "plugins/program_consent.h"
#include "plugins/program_start.h"
#include "plugins/registry.h"
#include "plugins/secrets.h"
#include "state/app_state.h"

namespace storloom::commands {
namespace {

namespace stdfs = std::filesystem;
using plugins::InstalledPlugin;

std::expected<void, CommandError> stop_program(framework::CommandContext& context,
                                               std::string_view id) {
  auto registry = context.app().state<plugins::PluginProcesses>();
  if (!registry) return {};
  return plugins::process::stop_program(*registry, id);
}

json::Value summary(const stdfs::path& folder, const InstalledPlugin& plugin,
                    const std::optional<std::string>& project) {
  return plugins::plugin_summary(plugin, project, plugins::secret_names(folder, plugin.id));
}

}  // namespace

std::expected<json::Value, CommandError> plugins_list_command(framework::CommandContext& context) {
  auto folder = plugins::plugins_folder(context.app());
  if (!folder) return std::unexpected(std::move(folder.error()));
  const auto project = plugins::open_project_id(context.state<state::AppState>("state"));
  std::vector<InstalledPlugin> found;
  std::error_code error;
  stdfs::directory_iterator entries(*folder, error);
  if (error) return json::Value::array();
  for (auto it = entries; it != stdfs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = paths::utf8_lossy(it->path().filename().native());
    std::error_code kind_error;
    if (!it->is_directory(kind_error) || !plugins::is_plugin_id(name)) continue;
    auto plugin = plugins::read_plugin(*folder, name);
    if (!plugin) {
      framework::target_logger("storloom_desktop::plugins")
          ->warn("storloom: the plugin in {} could not be read: {}", name,
                 plugin.error().message());
      continue;
    }
    found.push_back(std::move(*plugin));
  }
  std::sort(found.begin(), found.end(),
            [](const InstalledPlugin& a, const InstalledPlugin& b) { return a.id < b.id; });
  json::Value list = json::Value::array();
  for (const InstalledPlugin& plugin : found) list.push_back(summary(*folder, plugin, project));
  return list;
}

std::expected<json::Value, CommandError> plugins_install_command(
    framework::CommandContext& context) {
  auto folder = plugins::plugins_folder(context.app());
  if (!folder) return std::unexpected(std::move(folder.error()));
  const json::Value& manifest = context.json("manifest");
  if (const std::string id = plugins::manifest_id(manifest); plugins::is_plugin_id(id)) {
    if (auto stopped = stop_program(context, id); !stopped) {
      return std::unexpected(std::move(stopped.error()));
    }
  }
  auto plugin = plugins::install_plugin(*folder, manifest, context.text_map("files"),
                                        context.text("installedAt"));
  if (!plugin) return std::unexpected(std::move(plugin.error()));
  return summary(*folder, *plugin,
                 plugins::open_project_id(context.state<state::AppState>("state")));
}

std::expected<json::Value, CommandError> plugins_remove_command(
    framework::CommandContext& context) {
  auto folder = plugins::plugins_folder(context.app());
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string& id = context.text("pluginId");
  if (auto stopped = stop_program(context, id); !stopped) {
    return std::unexpected(std::move(stopped.error()));
  }
  auto plugin_folder = plugins::plugin_folder(*folder, id);
  if (!plugin_folder) return std::unexpected(std::move(plugin_folder.error()));
  std::error_code error;
  const auto status = stdfs::status(*plugin_folder / "package.json", error);
  if (error || !stdfs::exists(status)) return std::unexpected(plugins::not_installed_error(id));
  if ((error = plugins::remove_tree(*plugin_folder))) {
    return std::unexpected(CommandError::from_io(error));
  }
  if (auto forgotten = plugins::forget_plugin_secrets(*folder, id); !forgotten) {
    return std::unexpected(std::move(forgotten.error()));
  }
  return json::Value(nullptr);
}

std::expected<json::Value, CommandError> plugins_set_enabled_command(
    framework::CommandContext& context) {
  auto folder = plugins::plugins_folder(context.app());
  if (!folder) return std::unexpected(std::move(folder.error()));
  const auto project = plugins::open_project_id(context.state<state::AppState>("state"));
  if (!project) {
    return std::unexpected(CommandError::unavailable(
        "project", "Open a project to switch a plugin on or off for it."));
  }
  const std::string& id = context.text("pluginId");
  const bool enabled = context.boolean("enabled");
  InstalledPlugin plugin;
  {
    std::lock_guard lock(plugins::state_lock());
    auto read = plugins::read_plugin(*folder, id);
    if (!read) return std::unexpected(std::move(read.error()));
    plugin = std::move(*read);
    auto& list = plugin.state.enabled_in;
    std::erase(list, *project);
    if (enabled) {
      list.push_back(*project);
      std::sort(list.begin(), list.end());
      if (plugin.state.program_answer && !plugin.state.program_answer->run) {
        plugin.state.program_answer.reset();
      }
    }
    if (auto written = plugins::write_plugin_state(*folder / id, plugin.state); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  if (!enabled) {
    if (auto stopped = stop_program(context, id); !stopped) {
      return std::unexpected(std::move(stopped.error()));
    }
  }
  return summary(*folder, plugin, project);
}

std::expected<json::Value, CommandError> plugins_file_command(framework::CommandContext& context) {
  auto folder = plugins::plugins_folder(context.app());
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string& id = context.text("pluginId");
  const std::string& path = context.text("path");
  auto plugin_folder = plugins::plugin_folder(*folder, id);
  if (!plugin_folder) return std::unexpected(std::move(plugin_folder.error()));
  auto normalized = plugins::normalize_plugin_path(path);
  auto file =
      normalized ? plugins::join_inside(stdfs::path(id) / "files", *normalized) : std::nullopt;
  if (!file) return std::unexpected(plugins::no_such_file_error(id, path));
  // Read beneath the plugins folder without following a link: a link, wherever it points, is no
  // file of the plugin.
  auto bytes = fs::read_regular_beneath(*folder, *file);
  if (!bytes) return std::unexpected(plugins::no_such_file_error(id, path));
  return json::Value(codec::base64_encode(*bytes));
}

std::expected<json::Value, CommandError> plugins_set_secret_command(
    framework::CommandContext& context) {
  auto folder = plugins::plugins_folder(context.app());
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto plugin = plugins::read_plugin(*folder, context.text("pluginId"));
  if (!plugin) return std::unexpected(std::move(plugin.error()));
  auto set =
      plugins::set_secret(*folder, *plugin, context.text("key"), context.optional_text("value"));
  if (!set) return std::unexpected(std::move(set.error()));
  return json::Value(nullptr);
}

std::expected<json::Value, CommandError> plugins_secrets_command(
    framework::CommandContext& context) {
  auto folder = plugins::plugins_folder(context.app());
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto plugin = plugins::read_plugin(*folder, context.text("pluginId"));
  if (!plugin) return std::unexpected(std::move(plugin.error()));
  return plugins::secret_values(*folder, *plugin);
}

std::expected<json::Value, CommandError> plugins_stop_process_command(
    framework::CommandContext& context) {
  if (auto stopped = stop_program(context, context.text("pluginId")); !stopped) {
    return std::unexpected(std::move(stopped.error()));
  }
  return json::Value(nullptr);
}

std::expected<json::Value, CommandError> plugins_start_process_command(
    framework::CommandContext& context) {
  auto folder = plugins::plugins_folder(context.app());
  if (!folder) return std::unexpected(std::move(folder.error()));
  const auto project = plugins::open_project_id(context.state<state::AppState>("state"));
  // Asynchronous commands run on the App's task pool, which gives a waiting task a thread of its
  // own: the dialog and the readiness wait hold no other command up.
  try {
    auto registry = context.app().state<plugins::PluginProcesses>();
    if (!registry) return std::unexpected(plugins::process::lost_track_error());
    auto started = plugins::process::start_program(*folder, context.text("pluginId"), project,
                                                   context.app().dialogs(), *registry);
    if (!started) return std::unexpected(std::move(started.error()));
    json::Value answer = json::Value::object();
    answer["url"] = std::move(started->url);
    answer["token"] = std::move(started->token);
    return answer;
  } catch (const std::exception& e) {
    return std::unexpected(plugins::process::start_failed_error(e.what()));
  } catch (...) {
    return std::unexpected(plugins::process::start_failed_error("unknown failure"));
  }
}

}  // namespace storloom::commands
