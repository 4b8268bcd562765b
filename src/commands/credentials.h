// Studio tokens in the keychain: one item per studio server address, under the application
// identifier as its service. Synchronous; the keychain's blocking calls run in a main context
// of their own. A token never reaches the log, a file or an error.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

namespace credentials {

// The keychain item of a studio's token.
struct KeychainEntry {
  std::string service;
  // The address without white space at either end, then without every trailing '/'.
  std::string account;
};

KeychainEntry keychain_entry(std::string_view address);
// Logs the keychain's own text as a warning (never a secret) and gives the one failure every
// keychain fault is answered with.
CommandError keychain_error(std::string_view keychain_text);

}  // namespace credentials

// {address}: the token as a JSON string, or null when none is kept.
std::expected<json::Value, CommandError> token_read_command(CommandContext& context);
// {address, token}: keeps the token, replacing one kept before. null.
std::expected<json::Value, CommandError> token_keep_command(CommandContext& context);
// {address}: forgets the token; null, also when none was kept.
std::expected<json::Value, CommandError> token_forget_command(CommandContext& context);

}  // namespace storloom::commands
