#include "commands/project.h"

#include <spdlog/spdlog.h>

#include <string>
#include <system_error>

#include "agents/listener.h"
#include "backup/backup.h"
#include "commands/shell_commands.h"
#include "framework/command_context.h"
#include "fs/atomic_file.h"
#include "fs/canonical_json.h"
#include "fs/empty_folder.h"
#include "interchange/choose_folder.h"
#include "paths/new_project.h"
#include "settings/recent_projects.h"
#include "state/open_project.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace storloom::commands {
namespace {

namespace stdfs = std::filesystem;

json::Value path_answer(const stdfs::path& folder) {
  return json::Value{{"path", text::utf8_lossy(folder.native())}};
}

void remove_made_folder(const stdfs::path& folder) {
  std::error_code ignored;
  stdfs::remove_all(folder, ignored);
}

}  // namespace

std::expected<json::Value, CommandError> new_project(framework::App& app,
                                                     const json::Value& manifest) {
  std::string name;
  if (manifest.is_object()) {
    auto member = manifest.find("name");
    if (member != manifest.end() && member->is_string()) {
      name = std::string(text::trim_white_space(member->get_ref<const std::string&>()));
    }
  }
  if (name.empty())
    return std::unexpected(CommandError::invalid_without_issues("Give the project a name first."));

  auto chosen = interchange::choose_folder(app, "Choose where to save " + name);
  if (!chosen) return json::Value(nullptr);

  auto folder = paths::make_new_child(*chosen, paths::folder_name_for_project(name));
  if (!folder) return std::unexpected(std::move(folder.error()));

  auto empty = fs::is_empty_folder(*folder);
  if (!empty) {
    remove_made_folder(*folder);
    return std::unexpected(std::move(empty.error()));
  }
  if (!*empty) {
    return std::unexpected(CommandError::invalid_without_issues(
        "Choose an empty folder. StorLoom starts a new project in a folder of its own so that "
        "nothing already there is mixed into it."));
  }
  auto written = fs::write_atomic(*folder / "project.storloom.json", fs::to_pretty_json(manifest));
  if (!written) {
    remove_made_folder(*folder);
    return std::unexpected(std::move(written.error()));
  }
  return path_answer(*folder);
}

std::expected<json::Value, CommandError> choose_project(framework::App& app) {
  auto chosen = interchange::choose_folder(app, "");
  if (!chosen) return json::Value(nullptr);
  std::error_code error;
  if (!stdfs::is_regular_file(*chosen / "project.storloom.json", error)) {
    return std::unexpected(CommandError::invalid_without_issues(
        "That folder is not a StorLoom project: there is no project.storloom.json in it. Choose a "
        "project folder, or start a new project."));
  }
  return path_answer(*chosen);
}

std::expected<json::Value, CommandError> open_project_command(framework::CommandContext& context) {
  auto& state = context.state<state::AppState>("state");
  const std::string& path = context.text("path");
  // The listener serves the project open before: it stops before another is installed, so no
  // request let in with that project's key reaches the window once the other is open. An open
  // that fails before then leaves it serving.
  auto opened = state::open_project(context.app_handle(), state, path,
                                    [&app = context.app()] { agents::stop_listener(app); });
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (*opened) (*opened)->wait();
  backup::backup_on_open(context.app_handle());
  if (!paths::is_practice_project(context.app().folders().data, path)) {
    if (auto remembered = settings::remember_recent_project(context.app(), path); !remembered) {
      spdlog::warn("storloom: could not remember {} among the recent projects: {}", path,
                   remembered.error().to_text());
    }
  }
  return environment(context.app(), state);
}

std::expected<json::Value, CommandError> close_project_command(framework::CommandContext& context) {
  auto& state = context.state<state::AppState>("state");
  if (auto taken = state::take_session(state); !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  agents::stop_listener(context.app());
  return environment(context.app(), state);
}

std::expected<json::Value, CommandError> new_project_command(framework::CommandContext& context) {
  return new_project(context.app(), context.json("manifest"));
}

std::expected<json::Value, CommandError> choose_project_command(
    framework::CommandContext& context) {
  return choose_project(context.app());
}

}  // namespace storloom::commands
