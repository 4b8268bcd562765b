// The cloud-drive commands. Projects opened from a phone's cloud drive carry a link in
// `.storloom/drive.json` ({bookmark, name}); on a computer the bookmark is opaque text that
// nothing resolves, and the core never decodes, logs or answers it. Opening or updating from a
// drive is the phone's; here it answers what a computer does instead.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

namespace drive {

struct DriveLink {
  std::string bookmark;
  std::string name;  // "" when missing or not a text
};

// The project's drive link; none when the file is missing, unreadable, not UTF-8, not JSON, or
// its "bookmark" is not a text. Never fails.
std::optional<DriveLink> read_drive_link(const std::filesystem::path& root);

}  // namespace drive

// Async: always the "drive.open" refusal.
std::expected<json::Value, CommandError> open_from_drive_command(CommandContext& context);
// Async: the "project" refusals, the root's, "not opened from a cloud drive", then "drive.open".
std::expected<json::Value, CommandError> update_from_drive_command(CommandContext& context);
// Main thread, under AppState's project lock: null or {name}.
std::expected<json::Value, CommandError> drive_link_command(CommandContext& context);

}  // namespace storloom::commands
