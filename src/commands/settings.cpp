/*
 * Maps requests about the install's tier and its recent projects onto the settings module, passing
 * a failure on as the command's error and a success back as JSON.
 */
#include "commands/settings.h"

#include <utility>

#include "framework/command_context.h"
#include "settings/install_settings.h"
#include "settings/recent_projects.h"

namespace storloom::commands {

std::expected<json::Value, CommandError> install_read_command(framework::CommandContext& context) {
  // read_settings hands back plain settings, not an expected, so this command has no error branch.
  return settings::settings_json(settings::read_settings(context.app()));
}

std::expected<json::Value, CommandError> install_choose_command(
    framework::CommandContext& context) {
  auto written =
      settings::choose_tier(context.app(), context.text("tier"), context.optional_text("server"));
  if (!written) return std::unexpected(std::move(written.error()));
  // Built from what choose_tier returned, not from the request's own fields.
  return settings::settings_json(*written);
}

std::expected<json::Value, CommandError> recent_projects_command(
    framework::CommandContext& context) {
  auto list = settings::refresh_recent_projects(context.app());
  if (!list) return std::unexpected(std::move(list.error()));
  // The list leaves as text set on the context; the array returned next is empty whatever the list
  // holds.
  context.set_answer_text(settings::recent_projects_compact(*list));
  return json::Value::array();
}

std::expected<json::Value, CommandError> forget_recent_project_command(
    framework::CommandContext& context) {
  auto forgotten = settings::forget_recent_project(context.app(), context.text("path"));
  if (!forgotten) return std::unexpected(std::move(forgotten.error()));
  return json::Value(nullptr);
}

}  // namespace storloom::commands
