/*
 * Reads a project's cloud-drive link file and answers the drive commands on a computer. Opening is
 * refused outright; updating first checks the project, its root and its link, so the refusal names
 * the first thing that is missing. The link query treats an absent or unusable file as no link.
 */
#include "commands/drive.h"

#include "framework/command_context.h"
#include "fs/regular_file.h"
#include "paths/project_root.h"
#include "state/app_state.h"

namespace storloom::commands {
namespace {

CommandError drive_open_refusal() {
  return CommandError::unavailable(
      "drive.open", "A cloud drive's folder is opened as a project folder on a computer.");
}

}  // namespace

namespace drive {

std::optional<DriveLink> read_drive_link(const std::filesystem::path& root) {
  auto text = fs::read_regular(root / ".storloom" / "drive.json");
  if (!text) return std::nullopt;
  // The strict reader refuses bytes that are not UTF-8.
  auto document = json::parse_strict(*text);
  // The object check comes before the lookups below, since valid JSON may also be an array or a
  // bare value.
  if (!document || !document->is_object()) return std::nullopt;
  auto bookmark = document->find("bookmark");
  if (bookmark == document->end() || !bookmark->is_string()) return std::nullopt;
  // The bookmark is required but the name is not: {"bookmark": "x", "name": 5} still gives a link,
  // with an empty name.
  DriveLink link{bookmark->get<std::string>(), ""};
  if (auto name = document->find("name"); name != document->end() && name->is_string()) {
    link.name = name->get<std::string>();
  }
  return link;
}

}  // namespace drive

std::expected<json::Value, CommandError> open_from_drive_command(framework::CommandContext&) {
  return std::unexpected(drive_open_refusal());
}

std::expected<json::Value, CommandError> update_from_drive_command(
    framework::CommandContext& context) {
  auto project = state::require_project(context.state<state::AppState>("state"));
  if (!project) return std::unexpected(std::move(project.error()));
  auto root = paths::open_root(project->root);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!drive::read_drive_link(*root)) {
    return std::unexpected(
        CommandError::invalid_without_issues("This project was not opened from a cloud drive."));
  }
  // Even a project with a valid link ends here, so this command has no success result.
  return std::unexpected(drive_open_refusal());
}

std::expected<json::Value, CommandError> drive_link_command(framework::CommandContext& context) {
  return state::with_open_project(
      context.state<state::AppState>("state"),
      [](const std::filesystem::path& root) -> std::expected<json::Value, CommandError> {
        auto link = drive::read_drive_link(root);
        if (!link) return json::Value(nullptr);
        // Only the name is answered; the bookmark stays behind in the link.
        return json::Value{{"name", std::move(link->name)}};
      });
}

}  // namespace storloom::commands
