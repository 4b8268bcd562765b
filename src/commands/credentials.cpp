/*
 * Reads, keeps and forgets a studio's token in the keychain. Each command first turns the address
 * into the same service and account pair, so a token kept under one spelling is found again under
 * another that differs only in outer white space or trailing slashes. Keychain failures all pass
 * through one helper, which logs the detail and returns a fixed error.
 */
#include "commands/credentials.h"

#include <spdlog/spdlog.h>

#include "framework/command_context.h"
#include "framework/folders.h"
#include "framework/log.h"
#include "platform/keychain.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace storloom::commands {
namespace credentials {

KeychainEntry keychain_entry(std::string_view address) {
  // White space goes first so that slashes before it become trailing: "studio// " ends as
  // "studio". An address of slashes alone gives an empty account.
  std::string_view account = text::trim_white_space(address);
  while (!account.empty() && account.back() == '/') account.remove_suffix(1);
  return KeychainEntry{framework::kAppIdentifier, std::string(account)};
}

CommandError keychain_error(std::string_view keychain_text) {
  auto log = framework::target_logger("storloom_desktop::commands::credentials");
  if (log->should_log(spdlog::level::warn)) {
    log->warn("storloom: the Keychain refused: {}", keychain_text);
  }
  // The caller gets this fixed text; the keychain's own wording goes only to the log.
  return CommandError::unavailable(
      "keychain", "StorLoom could not reach your Keychain to keep you signed in. Sign in again.");
}

}  // namespace credentials

namespace {

using credentials::keychain_entry;
using credentials::keychain_error;

}  // namespace

std::expected<json::Value, CommandError> token_read_command(framework::CommandContext& context) {
  const auto entry = keychain_entry(context.text("address"));
  auto secret = platform::keychain::get_secret(entry.service, entry.account);
  if (!secret) return std::unexpected(keychain_error(secret.error().text));
  // Two layers are checked: the outer result says whether the keychain answered, the inner one
  // whether a token exists. A missing token is a null answer, not an error.
  if (!*secret) return json::Value(nullptr);
  // The answer is a JSON string, which must be valid Unicode text, so other bytes are reported as
  // a keychain failure without quoting them.
  if (!text::is_valid_utf8(**secret)) {
    return std::unexpected(keychain_error("the stored secret is not UTF-8 text"));
  }
  return json::Value(std::move(**secret));
}

std::expected<json::Value, CommandError> token_keep_command(framework::CommandContext& context) {
  const auto entry = keychain_entry(context.text("address"));
  const std::string label = "StorLoom studio sign-in (" + entry.account + ")";
  auto kept =
      platform::keychain::set_secret(entry.service, entry.account, label, context.text("token"));
  if (!kept) return std::unexpected(keychain_error(kept.error().text));
  return json::Value(nullptr);
}

std::expected<json::Value, CommandError> token_forget_command(framework::CommandContext& context) {
  const auto entry = keychain_entry(context.text("address"));
  auto removed = platform::keychain::remove_secret(entry.service, entry.account);
  if (!removed) return std::unexpected(keychain_error(removed.error().text));
  return json::Value(nullptr);
}

}  // namespace storloom::commands
