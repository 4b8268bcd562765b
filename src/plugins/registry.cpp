/*
 * Turns each plugin's plugin.json into a PluginState and back, and pairs it with the stored
 * package. Reading is all or nothing: one bad field makes read_plugin_state return none, which
 * read_plugin replaces with the default state, so the plugin then counts as enabled nowhere. No
 * function here takes state_lock() itself; callers that read, change and write must hold it
 * throughout.
 */
#include "plugins/registry.h"

#include "fs/atomic_file.h"
#include "fs/beneath.h"
#include "fs/regular_file.h"
#include "json/ordered_writer.h"
#include "plugins/identity.h"

namespace storloom::plugins {
namespace {

// Appends as it goes, so a failure can leave part of the list behind: ["a", 3] returns false with
// "a" already in `out`. Callers discard the target then.
bool read_text_list(const json::Value& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  for (const json::Value& element : value) {
    if (!element.is_string()) return false;
    out.push_back(element.get<std::string>());
  }
  return true;
}

// All four parts are required, since an answer without its hash, command or args could not be
// matched to what was asked. Whether args is a list of strings is left to read_text_list.
std::optional<ProgramAnswer> read_answer(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto hash = value.find("packageHash");
  auto command = value.find("command");
  auto args = value.find("args");
  auto run = value.find("run");
  if (hash == value.end() || !hash->is_string() || command == value.end() ||
      !command->is_string() || args == value.end() || run == value.end() || !run->is_boolean()) {
    return std::nullopt;
  }
  ProgramAnswer answer;
  if (!read_text_list(*args, answer.args)) return std::nullopt;
  answer.package_hash = hash->get<std::string>();
  answer.command = command->get<std::string>();
  answer.run = run->get<bool>();
  return answer;
}

}  // namespace

std::mutex& state_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<std::filesystem::path, CommandError> plugins_folder(const framework::App& app) {
  const auto& data = app.folders().data;
  if (!data) {
    return std::unexpected(CommandError::unavailable(
        "plugins.install",
        "StorLoom could not find its own folder on this computer, so it cannot keep plugins."));
  }
  return *data / "plugins";
}

std::optional<PluginState> read_plugin_state(const std::filesystem::path& plugin_folder) {
  // The plugin folder's own name is part of the path opened beneath its parent, so that a link
  // there is noticed too. The path must not end in a slash: filename() would be empty and the
  // parent would be the plugin folder itself.
  auto text = fs::read_regular_beneath(plugin_folder.parent_path(),
                                       plugin_folder.filename() / "plugin.json");
  if (!text) return std::nullopt;
  auto value = json::parse_strict(*text);
  if (!value || !value->is_object()) return std::nullopt;
  PluginState state;
  auto installed_at = value->find("installedAt");
  if (installed_at == value->end() || !installed_at->is_string()) return std::nullopt;
  state.installed_at = installed_at->get<std::string>();
  // enabledIn and packageHash may be absent and then stay empty, but a wrong type spoils the whole
  // state.
  if (auto enabled = value->find("enabledIn"); enabled != value->end()) {
    if (!read_text_list(*enabled, state.enabled_in)) return std::nullopt;
  }
  if (auto hash = value->find("packageHash"); hash != value->end()) {
    if (!hash->is_string()) return std::nullopt;
    state.package_hash = hash->get<std::string>();
  }
  // null counts as no answer. An incomplete answer is not skipped: it makes the whole state
  // unreadable.
  if (auto answer = value->find("programAnswer"); answer != value->end() && !answer->is_null()) {
    state.program_answer = read_answer(*answer);
    if (!state.program_answer) return std::nullopt;
  }
  return state;
}

std::string plugin_state_text(const PluginState& state) {
  json::OrderedValue file = json::OrderedValue::object();
  file["installedAt"] = state.installed_at;
  file["enabledIn"] = state.enabled_in;
  // An absent key reads back as an empty hash, so leaving it out loses nothing.
  if (!state.package_hash.empty()) file["packageHash"] = state.package_hash;
  if (state.program_answer) {
    json::OrderedValue answer = json::OrderedValue::object();
    answer["packageHash"] = state.program_answer->package_hash;
    answer["command"] = state.program_answer->command;
    answer["args"] = state.program_answer->args;
    answer["run"] = state.program_answer->run;
    file["programAnswer"] = std::move(answer);
  }
  return json::to_ordered_text(file);
}

std::expected<void, CommandError> write_plugin_state(const std::filesystem::path& plugin_folder,
                                                     const PluginState& state) {
  return fs::write_atomic_beneath(plugin_folder.parent_path(),
                                  plugin_folder.filename() / "plugin.json",
                                  plugin_state_text(state));
}

std::expected<InstalledPlugin, CommandError> read_plugin(
    const std::filesystem::path& plugins_folder, std::string_view id) {
  // The id is checked here before it becomes part of a path below.
  auto folder = plugin_folder(plugins_folder, id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto text = fs::read_regular_beneath(plugins_folder, std::filesystem::path(id) / "package.json");
  if (!text) return std::unexpected(not_installed_error(id));
  auto package = json::parse_strict(*text);
  if (!package) return std::unexpected(CommandError::from_json(package.error().text));
  InstalledPlugin plugin;
  plugin.id = std::string(id);
  // A plugin with a damaged plugin.json is still returned as installed, only with nothing enabled
  // and no remembered answer.
  plugin.state = read_plugin_state(*folder).value_or(PluginState{});
  // A package that is valid JSON but no object, or has no manifest, leaves the manifest null and
  // is not an error.
  if (package->is_object()) {
    if (auto manifest = package->find("manifest"); manifest != package->end()) {
      plugin.manifest = std::move(*manifest);
    }
  }
  return plugin;
}

json::Value plugin_summary(const InstalledPlugin& plugin, const std::optional<std::string>& project,
                           const std::vector<std::string>& secret_names) {
  // Stays false when no project is open, whatever enabledIn lists.
  bool enabled = false;
  if (project) {
    for (const std::string& id : plugin.state.enabled_in) enabled = enabled || id == *project;
  }
  json::Value summary = json::Value::object();
  summary["manifest"] = plugin.manifest;
  summary["enabled"] = enabled;
  summary["installedAt"] = plugin.state.installed_at;
  summary["secretsSet"] = secret_names;
  return summary;
}

std::error_code remove_tree(const std::filesystem::path& folder) {
  auto parent = fs::open_root_folder(folder.parent_path());
  if (!parent) {
    // With no parent folder there is nothing to remove, which counts as success; other failures to
    // open it are passed on.
    return parent.error() == std::errc::no_such_file_or_directory ? std::error_code()
                                                                  : parent.error();
  }
  return fs::remove_tree_beneath(parent->get(), folder.filename().native());
}

}  // namespace storloom::plugins
