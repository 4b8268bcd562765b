// storloom_confirm: a yes/no question in a native warning alert. Runs on a pool thread and waits
// there for the answer, so the main thread stays free to show the alert. Never fails once its
// arguments are read: anything that goes wrong while the alert is up answers false.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

std::expected<json::Value, CommandError> confirm_command(CommandContext& context);

}  // namespace storloom::commands
