/*
 * Brings a picture into the open project from base64 data or from an address, and reads one back
 * by its name. Both ways in end in store_in_open_project, so they share its checks and its answer.
 * Only the read takes a path from the window, and it tests that path before going near the
 * project.
 */
#include "commands/pictures.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "codec/base64.h"
#include "framework/command_context.h"
#include "pictures/fetch.h"
#include "pictures/pictures.h"
#include "state/app_state.h"

namespace storloom::commands {

std::expected<json::Value, CommandError> page_image_save_command(
    framework::CommandContext& context) {
  std::optional<std::string> bytes = codec::base64_decode(context.text("data"));
  if (!bytes) return std::unexpected(pictures::invalid_data_error(pictures::kDamaged));
  return pictures::store_in_open_project(context.state<state::AppState>("state"), *bytes);
}

std::expected<json::Value, CommandError> page_image_read_command(
    framework::CommandContext& context) {
  const std::string& path = context.text("path");
  // Text that is not a picture's name is refused before it can be joined to the project's root,
  // and the caller is told the picture is not in the project.
  if (!pictures::is_picture_name(path)) {
    return std::unexpected(pictures::not_in_project(path));
  }
  return state::with_open_project(
      context.state<state::AppState>("state"),
      [&](const std::filesystem::path& root) -> std::expected<json::Value, CommandError> {
        auto url = pictures::read_picture(root, path);
        if (!url) return std::unexpected(std::move(url.error()));
        return json::Value(std::move(*url));
      });
}

std::expected<json::Value, CommandError> page_image_fetch_command(
    framework::CommandContext& context) {
  const std::shared_ptr<pictures::FetchConfig> registered =
      context.app().state<pictures::FetchConfig>();
  const pictures::FetchConfig config = registered ? *registered : pictures::FetchConfig{};
  // The fetch is finished before the open project is asked for, so the picture goes to the project
  // open when the bytes have arrived.
  auto bytes = pictures::fetch_picture(config, context.text("address"));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return pictures::store_in_open_project(context.state<state::AppState>("state"), *bytes);
}

}  // namespace storloom::commands
