// The page pictures' commands: keep a picture given as bytes or fetched from an https address in
// the open project, and read one back as a data URL.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// storloom_page_image_save {data}: {path}.
std::expected<json::Value, CommandError> page_image_save_command(CommandContext& context);
// storloom_page_image_read {path}: the data URL text.
std::expected<json::Value, CommandError> page_image_read_command(CommandContext& context);

// storloom_page_image_fetch {address}: {path}. The config is the App's FetchConfig state when
// one is registered, else the defaults.
std::expected<json::Value, CommandError> page_image_fetch_command(CommandContext& context);

}  // namespace storloom::commands
