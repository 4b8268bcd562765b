// The share sheet's commands, which a computer does not have, and the problem report.
// storloom_share_file and storloom_print_page answer what a computer does instead;
// storloom_app_report answers the text of the live log file. All run on the pool and take no lock
// of the core; none writes a file.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// {base64, name}: the "invalid" refusal for base64 that does not decode, else "share.sheet".
std::expected<json::Value, CommandError> share_file_command(CommandContext& context);
// {job}: always "share.sheet".
std::expected<json::Value, CommandError> print_page_command(CommandContext& context);
// null before the log file exists, else {name, text} (bytes that are not UTF-8 as U+FFFD).
std::expected<json::Value, CommandError> app_report_command(CommandContext& context);

}  // namespace storloom::commands
