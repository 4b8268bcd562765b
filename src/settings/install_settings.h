// Install settings: the per-computer record in `settings.json` in the application's data folder:
// tier, studio server and default backup destination. The file is the only copy: every use reads
// it again, every write replaces it whole through the atomic writer.
//
// Every read-change-write goes through update_settings, which holds one process-wide lock across
// the read, the change and the write, so two writers (the tier choice, the backup choice) never
// lose each other's change. Plain readers take no lock; the atomic writer makes them see the old
// file or the new one. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/command_error.h"
#include "framework/app.h"
#include "json/json.h"

namespace storloom::settings {

struct BackupSetting {
  std::string provider;
  std::string root;
  friend bool operator==(const BackupSetting&, const BackupSetting&) = default;
};

// A backup drive from an object {"provider", "root"} or a list of exactly those two texts; none for
// anything else. Reads the install settings' "backup" and a project's own backup choice.
std::optional<BackupSetting> read_backup(const json::Value& value);

struct Settings {
  std::optional<std::string> tier;
  std::optional<std::string> server;
  std::optional<BackupSetting> backup;

  // Tier exactly "team" and a server that is not blank (Unicode white space trimmed).
  bool is_team() const;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// <data folder>/settings.json, or "unavailable" "install.settings" when the folder is unknown.
std::expected<std::filesystem::path, CommandError> settings_path(const framework::App& app);
// Never fails: anything that cannot be read gives every field unset, a pipe, socket or device
// under the name among them (never waited on).
Settings read_settings(const framework::App& app);
std::expected<void, CommandError> write_settings(const framework::App& app,
                                                 const Settings& settings);
// Reads, applies `change` and writes, under the settings lock. A failure of `change` or of the
// write is answered and leaves the file as it was. Answers the settings written.
std::expected<Settings, CommandError> update_settings(
    const framework::App& app,
    const std::function<std::expected<Settings, CommandError>(Settings)>& change);

// The file's text: two-space indent, keys tier, server, backup, unset fields left out, "{}" when
// none is set, no final newline.
std::string settings_text(const Settings& settings);
// The file's reading rules; none for a file that does not read as settings.
std::optional<Settings> parse_settings(std::string_view text);

// "solo", "team" or "unchosen".
std::string_view tier_name(const Settings& settings);
// {"server"?, "tier"}: what the window sees.
json::Value settings_json(const Settings& settings);

// Records the tier ("solo" or "team"; anything else is refused as "invalid") with the server
// trimmed, kept only for "team" and when not blank; the default backup drive stays. Answers the
// settings written.
std::expected<Settings, CommandError> choose_tier(const framework::App& app,
                                                  const std::string& tier,
                                                  const std::optional<std::string>& server);

}  // namespace storloom::settings
