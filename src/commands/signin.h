// The sign-in commands: a loopback listener for the browser's sign-in redirect (signin/wait.h).
//
// listen and cancel run on the main thread and never block; wait runs on a pool worker for its
// whole length.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// {redirectUri}: opens a fresh listener, replacing (and closing) any earlier one; ends a running
// wait as cancelled.
std::expected<json::Value, CommandError> signin_listen_command(CommandContext& context);
// {timeoutMs?, expectedState?}: {code, state} or {error, description}.
std::expected<json::Value, CommandError> signin_wait_command(CommandContext& context);
// Drops the listener and the callback slot; ends a running wait as cancelled. null.
std::expected<json::Value, CommandError> signin_cancel_command(CommandContext& context);

}  // namespace storloom::commands
