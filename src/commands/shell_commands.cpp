/*
 * Reports the state of the running shell to the window and lets the window update its connection
 * flag. The flag lives in the shared AppState: set_connected_command swaps it and announces a
 * change, and environment reads it back later. environment collects its members in separate reads
 * of the settings and the state, so they do not form one locked snapshot. take_open_links_command
 * works on a different shared object, the OpenLinks queue.
 */
#include "commands/shell_commands.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/command_context.h"
#include "fs/clock.h"
#include "links/open_links.h"
#include "paths/project_root.h"
#include "settings/install_settings.h"
#include "text/utf8.h"

namespace storloom::commands {
namespace {

// The null test has to come first, since the UTF-8 check reads the characters. The value is copied
// because getenv's pointer belongs to the process environment and a later change there may
// invalidate it.
std::optional<std::string> utf8_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// A failure, such as no project being open, becomes false, so false means either no studio state
// or no way to look.
bool studio(state::AppState& state) {
  return state::with_open_project(
             state,
             [](const std::filesystem::path& root) -> std::expected<bool, CommandError> {
               return paths::has_studio_state(root);
             })
      .value_or(false);
}

}  // namespace

json::Value environment(const framework::App& app, state::AppState& state) {
  std::string project_path_text = state::project_path(state);
  settings::Settings settings = settings::read_settings(app);
  json::Value out = json::Value::object();
  // Has to run before the text is moved into projectPath below; an empty path gives false.
  out["versioning"] = !project_path_text.empty();
  out["syncServer"] = settings.is_team();
  out["connected"] = state.connected.load();
  out["rag"] = "not-configured";
  out["extensionHost"] = false;
  out["projectPath"] = std::move(project_path_text);
  auto id = state::open_project_id(state);
  out["projectId"] = id ? json::Value(std::move(*id)) : json::Value(nullptr);
  out["studio"] = studio(state);
  out["tier"] = std::string(settings::tier_name(settings));
  return out;
}

json::Value actor() {
  std::string name =
      utf8_variable("USER").or_else([] { return utf8_variable("USERNAME"); }).value_or("you");
  return json::Value{{"userId", name}, {"displayName", name}};
}

std::expected<json::Value, CommandError> environment_command(framework::CommandContext& context) {
  return environment(context.app(), context.state<state::AppState>("state"));
}

std::expected<json::Value, CommandError> set_connected_command(framework::CommandContext& context) {
  auto& state = context.state<state::AppState>("state");
  bool connected = context.boolean("connected");
  // The exchange stores the new flag and fetches the old one in a single step. Going from false,
  // two calls with true send one event: the first sees false, the second sees true and stays
  // quiet.
  bool previous = state.connected.exchange(connected);
  if (previous != connected) {
    // A window that cannot hear it learns the flag from the next environment; nothing to do.
    (void)framework::emit_event(context.app(), "storloom://connection",
                                json::Value{{"connected", connected}});
  }
  return nullptr;
}

std::expected<json::Value, CommandError> session_command(framework::CommandContext&) {
  return json::Value{{"actor", actor()}, {"now", fs::now_millis()}};
}

std::expected<json::Value, CommandError> take_open_links_command(
    framework::CommandContext& context) {
  // Starts as an array, so that no waiting links answers [] and not null.
  json::Value out = json::Value::array();
  for (std::string& link : context.state<links::OpenLinks>("links").take_all()) {
    out.push_back(std::move(link));
  }
  return out;
}

}  // namespace storloom::commands
