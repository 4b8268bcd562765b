/*
 * Keeps plugin secrets in two places that must agree: values in the keychain, and a JSON list in
 * the plugins folder of the keys set for each plugin. set_secret, secret_values and
 * forget_plugin_secrets start with migrate_secrets_to_keychain, which reads the list, moves out
 * values still held in it and hands back the map of names. The two that change something go to the
 * keychain first and rewrite the whole list from that map last, so a refused keychain call returns
 * before that rewrite. Nothing is cached between calls; the file is read afresh.
 */
#include "plugins/secrets.h"

#include <spdlog/spdlog.h>

#include "framework/log.h"
#include "fs/file_ops.h"
#include "fs/regular_file.h"
#include "json/ordered_writer.h"
#include "platform/keychain.h"
#include "plugins/identity.h"
#include "plugins/package.h"
#include "text/utf8.h"

namespace storloom::plugins {
namespace {

namespace stdfs = std::filesystem;

// Sits in the same folder as the list, so the rename stays within one folder. The name is fixed,
// so each rewrite can clear a leftover from an interrupted one.
constexpr const char* kTemporaryName = ".secrets.json.storloom-tmp";

std::shared_ptr<spdlog::logger> plugin_log() {
  return framework::target_logger("storloom_desktop::plugins");
}

// Plugin id "notes" and key "token" give "notes/token". Storing, reading and forgetting must all
// build the account here, since an item is found again only under the same text.
std::string account_of(std::string_view id, std::string_view key) {
  std::string account(id);
  account += '/';
  account += key;
  return account;
}

// Used both for text that does not parse and for a single bad entry. It gives the path of the file
// but none of its content, which may include secret values.
CommandError malformed_error(const stdfs::path& file) {
  return CommandError::unavailable(
      "plugins.secrets",
      "StorLoom could not read its list of plugin secrets, so it left the list as it is. Move " +
          file.string() + " aside, then enter the secrets again.");
}

// One entry of the list: an array of key texts, or the earlier form's object of key and value
// texts. False for anything else.
bool read_entry(const std::string& id, const json::Value& entry, SecretsList& list) {
  // The id is added before the entry's shape is known, so an empty array still leaves an id with
  // no keys. A partly filled list after a false answer does no harm, because read_secrets_file
  // then drops it whole.
  auto& names = list.names[id];
  if (entry.is_array()) {
    for (const json::Value& key : entry) {
      if (!key.is_string()) return false;
      names.insert(key.get<std::string>());
    }
    return true;
  }
  if (!entry.is_object()) return false;
  // Created even for an empty object, so an entry of {} also makes `earlier` non-empty and causes
  // migration to rewrite the list.
  auto& earlier = list.earlier[id];
  for (const auto& [key, value] : entry.items()) {
    if (!value.is_string()) return false;
    names.insert(key);
    earlier[key] = value.get<std::string>();
  }
  return true;
}

// Whether "contributes"/"settings" holds an object with this "key" and the "type" "secret".
bool declares_secret(const json::Value& manifest, std::string_view key) {
  // Each level's type is tested before it is searched, so a manifest of another shape answers
  // false.
  if (!manifest.is_object()) return false;
  auto contributes = manifest.find("contributes");
  if (contributes == manifest.end() || !contributes->is_object()) return false;
  auto settings = contributes->find("settings");
  if (settings == contributes->end() || !settings->is_array()) return false;
  for (const json::Value& setting : *settings) {
    // A setting that is not an object is passed over, and a later one can still match.
    if (!setting.is_object()) continue;
    auto k = setting.find("key");
    auto type = setting.find("type");
    if (k != setting.end() && k->is_string() && k->get_ref<const std::string&>() == key &&
        type != setting.end() && type->is_string() &&
        type->get_ref<const std::string&>() == "secret") {
      return true;
    }
  }
  return false;
}

}  // namespace

// Gives the whole list or an error. One bad entry rejects everything, so a caller cannot rewrite
// the file from a partial list and lose the other entries.
std::expected<SecretsList, CommandError> read_secrets_file(const stdfs::path& plugins_folder) {
  const stdfs::path file = plugins_folder / kSecretsFileName;
  auto text = fs::read_regular(file);
  if (!text) {
    // Only a missing file counts as an empty list, which lets the first secret create it. If other
    // read errors did too, the next rewrite would replace an existing list with an almost empty
    // one.
    if (text.error() == std::errc::no_such_file_or_directory) return SecretsList{};
    return std::unexpected(CommandError::from_io(text.error()));
  }
  auto value = json::parse_strict(*text);
  if (!value || !value->is_object()) return std::unexpected(malformed_error(file));
  SecretsList list;
  for (const auto& [id, entry] : value->items()) {
    if (!read_entry(id, entry, list)) return std::unexpected(malformed_error(file));
  }
  return list;
}

// Reads the list alone, without migrating or asking the keychain. That works for the earlier form
// too, since read_entry fills `names` from both forms.
std::vector<std::string> secret_names(const stdfs::path& plugins_folder, std::string_view id) {
  auto list = read_secrets_file(plugins_folder);
  if (!list) {
    plugin_log()->warn("storloom: the list of plugin secrets could not be read: {}",
                       list.error().message());
    return {};
  }
  auto found = list->names.find(std::string(id));
  if (found == list->names.end()) return {};
  return {found->second.begin(), found->second.end()};
}

// Stores every value before the list is rewritten without them. If the keychain refuses one
// halfway, the file still holds them all and the next call sends them again. For example,
// {"notes": {"old": "", "token": "abc"}} stores "abc" under "notes/token" and becomes {"notes":
// ["old", "token"]}.
std::expected<SecretNames, CommandError> migrate_secrets_to_keychain(
    const stdfs::path& plugins_folder) {
  auto list = read_secrets_file(plugins_folder);
  if (!list) return std::unexpected(std::move(list.error()));
  // The usual path: with no entry of the earlier form, nothing is written.
  if (list->earlier.empty()) return std::move(list->names);
  for (const auto& [id, values] : list->earlier) {
    for (const auto& [key, value] : values) {
      // An empty text means "not set", as in set_secret, so no item is made for it. Its key stays
      // in the list, and secret_values leaves it out if the keychain has no item.
      if (value.empty()) continue;
      if (auto stored = keychain_set_secret(account_of(id, key), value); !stored) {
        return std::unexpected(std::move(stored.error()));
      }
    }
  }
  if (auto written = rewrite_secrets_file(plugins_folder, list->names); !written) {
    return std::unexpected(std::move(written.error()));
  }
  plugin_log()->info("storloom: plugin secrets moved from secrets.json to the Keychain");
  return std::move(list->names);
}

// Writes each id with an array of its keys, the first of the two forms read_entry accepts. An id
// without keys becomes an empty array; leaving such ids out is up to the caller.
std::string secrets_text(const SecretNames& names) {
  json::OrderedValue file = json::OrderedValue::object();
  for (const auto& [id, keys] : names) {
    json::OrderedValue list = json::OrderedValue::array();
    for (const std::string& key : keys) list.push_back(key);
    file[id] = std::move(list);
  }
  return json::to_ordered_text(file);
}

// The new text is written, flushed and closed under the temporary name before the rename puts it
// in place, so a failure in those steps leaves the old list as it was.
std::expected<void, CommandError> rewrite_secrets_file(const stdfs::path& plugins_folder,
                                                       const SecretNames& names) {
  std::error_code error;
  stdfs::create_directories(plugins_folder, error);
  if (error) return std::unexpected(CommandError::from_io(error));
  const stdfs::path temporary = plugins_folder / kTemporaryName;
  // A leftover temporary would make the exclusive create fail, so it is removed first. The result
  // is ignored: often there is none, and if one cannot be removed the create reports it.
  auto& ops = fs::file_ops();
  (void)ops.remove(temporary);
  auto created = ops.create_exclusive(temporary, 0600);
  if (!created) return std::unexpected(CommandError::from_io(created.error()));
  int fd = *created;
  error = fs::write_all(ops, fd, secrets_text(names));
  if (!error) error = fs::flush_all(ops, fd);
  // The file is closed even after a failed write or flush. A close error counts only when nothing
  // failed earlier, so the first failure is the one reported.
  if (std::error_code closed = ops.close(fd); !error) error = closed;
  if (error) {
    (void)ops.remove(temporary);
    return std::unexpected(CommandError::from_io(error));
  }
  const stdfs::path file = plugins_folder / kSecretsFileName;
  if (error = ops.rename(temporary, file); error) {
    return std::unexpected(CommandError::from_io(error));
  }
  // Sets the mode on the final name as well. A failure here is returned although the new list is
  // already in place.
  stdfs::permissions(file, stdfs::perms::owner_read | stdfs::perms::owner_write,
                     stdfs::perm_options::replace, error);
  if (error) return std::unexpected(CommandError::from_io(error));
  return {};
}

// `failure` goes into the log as it stands, so callers must never pass text that contains a
// secret's value. The user sees only the fixed message.
CommandError keychain_error(std::string_view failure) {
  plugin_log()->warn("storloom: the Keychain refused a plugin secret: {}", failure);
  return CommandError::unavailable(
      "keychain",
      "StorLoom could not reach your Keychain, where it keeps plugins\u2019 secrets. Try again in "
      "a moment.");
}

std::expected<void, CommandError> keychain_set_secret(std::string_view account,
                                                      std::string_view value) {
  // The label carries the plugin id and key through the account, but not the value.
  const std::string label = "StorLoom plugin secret (" + std::string(account) + ")";
  auto kept = platform::keychain::set_secret(kSecretsService, account, label, value);
  if (!kept) return std::unexpected(keychain_error(kept.error().text));
  return {};
}

std::expected<void, CommandError> keychain_forget_secret(std::string_view account) {
  auto removed = platform::keychain::remove_secret(kSecretsService, account);
  if (!removed) return std::unexpected(keychain_error(removed.error().text));
  return {};
}

std::expected<std::optional<std::string>, CommandError> keychain_read_secret(
    std::string_view account) {
  auto secret = platform::keychain::get_secret(kSecretsService, account);
  if (!secret) return std::unexpected(keychain_error(secret.error().text));
  // The value ends up in a JSON object in secret_values, and JSON text must be UTF-8. A missing
  // item skips the test and is returned as none.
  if (*secret && !text::is_valid_utf8(**secret)) {
    return std::unexpected(keychain_error("the stored secret is not UTF-8 text"));
  }
  return std::move(*secret);
}

std::expected<void, CommandError> set_secret(const stdfs::path& plugins_folder,
                                             const InstalledPlugin& plugin, std::string_view key,
                                             const std::optional<std::string>& value) {
  const json::Value& manifest = plugin.manifest;
  // Tested before anything is read or moved, so a key the manifest does not declare changes
  // neither the list nor the keychain.
  const bool declared = declares_secret(manifest, key);
  if (!declared) {
    const std::string name = display_name(manifest, plugin.id);
    std::string message = name + " has no secret called \u201c" + std::string(key) + "\u201d.";
    return std::unexpected(CommandError::invalid_field(std::move(message), {std::string(key)}));
  }
  // Must come before the rewrite below, which writes key names only: values still in an
  // earlier-form list would be lost.
  auto names = migrate_secrets_to_keychain(plugins_folder);
  if (!names) return std::unexpected(std::move(names.error()));
  const std::string account = account_of(plugin.id, key);
  if (value && !value->empty()) {
    if (auto kept = keychain_set_secret(account, *value); !kept) return kept;
    (*names)[plugin.id].insert(std::string(key));
  } else {
    if (auto forgotten = keychain_forget_secret(account); !forgotten) return forgotten;
    // Looks the plugin up with find, because operator[] would add an entry for a plugin that has
    // none.
    if (auto found = names->find(plugin.id); found != names->end())
      found->second.erase(std::string(key));
  }
  // Clearing the only key of "notes" leaves it with an empty set; this drops the id, so the file
  // does not keep "notes": []. It covers all plugins in the map.
  std::erase_if(*names, [](const auto& entry) { return entry.second.empty(); });
  return rewrite_secrets_file(plugins_folder, *names);
}

std::expected<json::Value, CommandError> secret_values(const stdfs::path& plugins_folder,
                                                       const InstalledPlugin& plugin) {
  auto names = migrate_secrets_to_keychain(plugins_folder);
  if (!names) return std::unexpected(std::move(names.error()));
  json::Value values = json::Value::object();
  auto found = names->find(plugin.id);
  if (found == names->end()) return values;
  for (const std::string& key : found->second) {
    // One keychain failure ends the call, so the caller never gets a partial object that looks
    // complete. A listed key without an item is simply left out.
    auto value = keychain_read_secret(account_of(plugin.id, key));
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value) values[key] = std::move(**value);
  }
  return values;
}

std::expected<void, CommandError> forget_plugin_secrets(const stdfs::path& plugins_folder,
                                                        std::string_view id) {
  auto names = migrate_secrets_to_keychain(plugins_folder);
  // Migration can also fail on the keychain or on the rewrite, and those failures too are logged
  // and answered as success.
  if (!names) {
    plugin_log()->warn("storloom: the secrets of {} could not be forgotten: {}", id,
                       names.error().message());
    return {};
  }
  auto found = names->find(std::string(id));
  if (found == names->end()) return {};
  for (const std::string& key : found->second) {
    // A refusal stops before the list is rewritten, so it still names all the keys and the call
    // can be repeated; items already removed count as done.
    if (auto forgotten = keychain_forget_secret(account_of(id, key)); !forgotten) {
      return forgotten;
    }
  }
  // Erased only after the loop, which walks the set inside this entry.
  names->erase(found);
  return rewrite_secrets_file(plugins_folder, *names);
}

}  // namespace storloom::plugins
