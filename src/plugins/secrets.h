// Plugin secrets: the values live only in the desktop's Secret Service (service
// "org.storloom.app.plugin", account "{plugin id}/{key}"); secrets.json in the plugins folder
// keeps only which keys are set, per plugin. An earlier form of that file held the values
// themselves; every secret operation moves them into the keyring first.
//
// A value never reaches a log line, an error or a file. Run one at a time on the main thread.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"
#include "json/json.h"
#include "plugins/registry.h"

namespace storloom::plugins {

inline constexpr std::string_view kSecretsService = "org.storloom.app.plugin";

using SecretNames = std::map<std::string, std::set<std::string>>;

struct SecretsList {
  SecretNames names;
  // plugin id -> key -> value, from entries of the earlier form only.
  std::map<std::string, std::map<std::string, std::string>> earlier;
};

// Missing: both empty. Unreadable: CommandError::from_io. Not JSON, not an object, or an entry
// that is neither an array of texts nor an object of texts: "unavailable" "plugins.secrets".
std::expected<SecretsList, CommandError> read_secrets_file(
    const std::filesystem::path& plugins_folder);

// The plugin's set keys in byte order; empty, with a warning, when the list cannot be read.
std::vector<std::string> secret_names(const std::filesystem::path& plugins_folder,
                                      std::string_view id);

// Stores the earlier form's values in the keyring and rewrites the list without them (once, with
// an information line). Answers the names.
std::expected<SecretNames, CommandError> migrate_secrets_to_keychain(
    const std::filesystem::path& plugins_folder);

// The list's text: indented, ids and keys in byte order, no final newline.
std::string secrets_text(const SecretNames& names);
// Writes the list as `names` holds it (mode 0600) by a fresh temporary and a rename.
std::expected<void, CommandError> rewrite_secrets_file(const std::filesystem::path& plugins_folder,
                                                       const SecretNames& names);

// The keychain failure: a warning with the keyring's own text, and "unavailable" "keychain".
CommandError keychain_error(std::string_view failure);
std::expected<void, CommandError> keychain_set_secret(std::string_view account,
                                                      std::string_view value);
// Also done when there is no such item.
std::expected<void, CommandError> keychain_forget_secret(std::string_view account);
// The stored text, or none without an item; a value that is not UTF-8 is a keychain failure.
std::expected<std::optional<std::string>, CommandError> keychain_read_secret(
    std::string_view account);

// storloom_plugins_set_secret on a plugin already read: a non-empty value is stored, none or the
// empty text forgets it.
std::expected<void, CommandError> set_secret(const std::filesystem::path& plugins_folder,
                                             const InstalledPlugin& plugin, std::string_view key,
                                             const std::optional<std::string>& value);
// storloom_plugins_secrets on a plugin already read: {key: value} of its set keys with an item.
std::expected<json::Value, CommandError> secret_values(const std::filesystem::path& plugins_folder,
                                                       const InstalledPlugin& plugin);
// A removed plugin's secrets: forgotten and dropped from the list. A list that cannot be read is
// only logged (the removal stands).
std::expected<void, CommandError> forget_plugin_secrets(const std::filesystem::path& plugins_folder,
                                                        std::string_view id);

}  // namespace storloom::plugins
