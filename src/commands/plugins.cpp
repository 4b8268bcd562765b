/*
 * Manages installed plugins and the programs they run. Apart from stopping a program, each command
 * first finds the plugins folder and gives up if there is none, then works on the plugin by its
 * id. The PluginProcesses registry, kept as App state, is shared by the start command and
 * stop_program; installing, removing and switching off go through the latter so that a running
 * program does not outlast the change. List, install and switch answer the same summary, which
 * depends on the project open at the time.
 */
#include "commands/plugins.h"

#include <exception>
#include <utility>

#include "codec/base64.h"
#include "framework/command_context.h"
#include "plugins/identity.h"
#include "plugins/install.h"
#include "plugins/installed.h"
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
  // Without a registry there is no record of a program to stop, so this counts as success, and
  // installing or removing goes on.
  if (!registry) return {};
  return plugins::process::stop_program(*registry, id);
}

json::Value summary(const stdfs::path& folder, const InstalledPlugin& plugin,
                    const std::optional<std::string>& project) {
  // The summary is given the names of the plugin's secrets, not their values.
  return plugins::plugin_summary(plugin, project, plugins::secret_names(folder, plugin.id));
}

}  // namespace

std::expected<json::Value, CommandError> plugins_list_command(framework::CommandContext& context) {
  auto folder = plugins::plugins_folder(context.app());
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Read once before the loop, so every plugin in the list is described for the same project even
  // if another is opened meanwhile.
  const auto project = plugins::open_project_id(context.state<state::AppState>("state"));
  json::Value list = json::Value::array();
  for (const InstalledPlugin& plugin : plugins::list_plugins(*folder)) {
    list.push_back(summary(*folder, plugin, project));
  }
  return list;
}

std::expected<json::Value, CommandError> plugins_install_command(
    framework::CommandContext& context) {
  auto folder = plugins::plugins_folder(context.app());
  if (!folder) return std::unexpected(std::move(folder.error()));
  const json::Value& manifest = context.json("manifest");
  // Installing may replace a plugin whose program is running, so that program is stopped before
  // the files change. A manifest without a valid id names no program; it goes straight to
  // install_plugin.
  if (const std::string id = plugins::manifest_id(manifest); plugins::is_plugin_id(id)) {
    // A program that will not stop ends the command here, before install_plugin has been called.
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
  // The program is stopped before its files are removed; if the stop fails, the plugin is left in
  // place.
  if (auto stopped = stop_program(context, id); !stopped) {
    return std::unexpected(std::move(stopped.error()));
  }
  if (auto removed = plugins::remove_plugin(*folder, id); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  return json::Value(nullptr);
}

std::expected<json::Value, CommandError> plugins_set_enabled_command(
    framework::CommandContext& context) {
  auto folder = plugins::plugins_folder(context.app());
  if (!folder) return std::unexpected(std::move(folder.error()));
  const auto project = plugins::open_project_id(context.state<state::AppState>("state"));
  // The switch is kept for each project, so without an open one there is nothing to set it for.
  // This is tested before the plugin is touched.
  if (!project) {
    return std::unexpected(CommandError::unavailable(
        "project", "Open a project to switch a plugin on or off for it."));
  }
  const std::string& id = context.text("pluginId");
  const bool enabled = context.boolean("enabled");
  auto plugin = plugins::set_plugin_enabled(*folder, id, *project, enabled);
  if (!plugin) return std::unexpected(std::move(plugin.error()));
  // Only switching off stops the program; switching on does not start it. The setting is changed
  // first, so when the stop fails the caller gets an error although the plugin is already switched
  // off.
  if (!enabled) {
    if (auto stopped = stop_program(context, id); !stopped) {
      return std::unexpected(std::move(stopped.error()));
    }
  }
  // Uses the project id read at the start, the one the switch was made for, and not whichever
  // project is open by now.
  return summary(*folder, *plugin, project);
}

std::expected<json::Value, CommandError> plugins_file_command(framework::CommandContext& context) {
  auto folder = plugins::plugins_folder(context.app());
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto bytes = plugins::read_plugin_file(*folder, context.text("pluginId"), context.text("path"));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return json::Value(codec::base64_encode(*bytes));
}

std::expected<json::Value, CommandError> plugins_set_secret_command(
    framework::CommandContext& context) {
  auto folder = plugins::plugins_folder(context.app());
  if (!folder) return std::unexpected(std::move(folder.error()));
  // set_secret works on the plugin as read from the folder, so an id that cannot be read fails
  // here, before any secret changes.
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
  // Needs no plugins folder: the registry finds the program by its id alone. With no registry the
  // answer is null, as for a stop that succeeded.
  if (auto stopped = stop_program(context, context.text("pluginId")); !stopped) {
    return std::unexpected(std::move(stopped.error()));
  }
  return json::Value(nullptr);
}

std::expected<json::Value, CommandError> plugins_start_process_command(
    framework::CommandContext& context) {
  auto folder = plugins::plugins_folder(context.app());
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Taken before the wait, so the start is judged against the project open when the command began,
  // even if the user switches projects while a dialog is up.
  const auto project = plugins::open_project_id(context.state<state::AppState>("state"));
  // Asynchronous commands run on the App's task pool, which gives a waiting task a thread of its
  // own: the dialog and the readiness wait hold no other command up.
  try {
    auto registry = context.app().state<plugins::PluginProcesses>();
    // Unlike stop_program, a start cannot do without the registry, so its absence is an error
    // here.
    if (!registry) return std::unexpected(plugins::process::lost_track_error());
    auto started = plugins::process::start_program(*folder, context.text("pluginId"), project,
                                                   context.app().dialogs(), *registry);
    if (!started) return std::unexpected(std::move(started.error()));
    json::Value answer = json::Value::object();
    // The window gets both the address and the token of the started program; they are moved out
    // because `started` is not used again.
    answer["url"] = std::move(started->url);
    answer["token"] = std::move(started->token);
    return answer;
  } catch (const std::exception& e) {
    // An exception from the start becomes an ordinary command error, so it does not escape into
    // the task pool. Its text is passed along; anything not derived from std::exception has none,
    // and the handler below names it "unknown failure".
    return std::unexpected(plugins::process::start_failed_error(e.what()));
  } catch (...) {
    return std::unexpected(plugins::process::start_failed_error("unknown failure"));
  }
}

}  // namespace storloom::commands
