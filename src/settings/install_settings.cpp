/*
 * Keeps the install settings by parsing the whole file into a Settings value and rendering that
 * value back as fixed-layout text. Reading turns each failure into empty settings, while writing
 * reports its failures to the caller. A change runs as a callback inside update_settings, which
 * holds the lock from the read to the write; choose_tier uses it to replace tier and server and
 * carry the backup over.
 */
#include "settings/install_settings.h"

#include <mutex>
#include <utility>
#include <vector>

#include "fs/atomic_file.h"
#include "fs/canonical_json.h"
#include "fs/regular_file.h"
#include "text/white_space.h"

namespace storloom::settings {
namespace {

// A static local is created on first use, and the language makes that creation thread-safe, so no
// start-up order matters.
std::mutex& settings_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::optional<BackupSetting> read_backup(const json::Value& value) {
  if (value.is_array()) {
    // The list form is read by position, provider first and root second. The size test comes
    // first, so the indexes 0 and 1 exist when they are used.
    if (value.size() != 2 || !value[0].is_string() || !value[1].is_string()) return std::nullopt;
    return BackupSetting{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  if (!value.is_object()) return std::nullopt;
  // Other members of the object are ignored; a missing or non-text provider or root gives none.
  auto provider = value.find("provider");
  auto root = value.find("root");
  if (provider == value.end() || root == value.end() || !provider->is_string() ||
      !root->is_string()) {
    return std::nullopt;
  }
  return BackupSetting{provider->get<std::string>(), root->get<std::string>()};
}

bool Settings::is_team() const {
  // An unset tier compares unequal to "team", so it needs no test of its own. The server is tested
  // for presence before it is dereferenced.
  return tier == "team" && server.has_value() && !text::is_blank(*server);
}

std::expected<std::filesystem::path, CommandError> settings_path(const framework::App& app) {
  const auto& data = app.folders().data;
  if (!data) {
    return std::unexpected(CommandError::unavailable(
        "install.settings",
        "StorLoom could not find where this computer keeps application settings."));
  }
  return *data / "settings.json";
}

std::optional<Settings> parse_settings(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Settings settings;
  for (const auto& [key, value] : parsed->items()) {
    // A tier or server of the wrong type rejects the whole file, while a malformed backup only
    // leaves that field unset. Unknown keys are skipped and so are absent from the next write. The
    // tier's wording is not checked here.
    if (key == "tier") {
      if (!json::read_nullable_text(value, settings.tier)) return std::nullopt;
    } else if (key == "server") {
      if (!json::read_nullable_text(value, settings.server)) return std::nullopt;
    } else if (key == "backup") {
      settings.backup = read_backup(value);
    }
  }
  return settings;
}

Settings read_settings(const framework::App& app) {
  auto path = settings_path(app);
  // An unknown data folder, an unreadable file and a text that does not parse all end in the same
  // empty settings.
  if (!path) return {};
  // Anything but a regular file reads as damaged settings, without waiting on it.
  auto bytes = fs::read_regular(*path);
  if (!bytes) return {};
  return parse_settings(*bytes).value_or(Settings{});
}

std::string settings_text(const Settings& settings) {
  // Each value is held as finished JSON text, so the nested backup object can be joined like a
  // plain string.
  std::vector<std::pair<std::string_view, std::string>> members;
  auto text = [](std::string_view value) {
    std::string out;
    fs::write_json_string(value, out);
    return out;
  };
  if (settings.tier) members.emplace_back("tier", text(*settings.tier));
  if (settings.server) members.emplace_back("server", text(*settings.server));
  if (settings.backup) {
    // The inner members sit one level deeper, hence four spaces for them and two before the
    // closing brace.
    members.emplace_back("backup", "{\n    " + text("provider") + ": " +
                                       text(settings.backup->provider) + ",\n    " + text("root") +
                                       ": " + text(settings.backup->root) + "\n  }");
  }
  if (members.empty()) return "{}";
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += "  ";
    out += text(members[i].first);
    out += ": ";
    out += members[i].second;
    // The comma depends on the position among the members that are set. With only tier "solo" the
    // text is a brace, the line "tier": "solo" indented by two without a comma, and the closing
    // brace.
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

std::expected<void, CommandError> write_settings(const framework::App& app,
                                                 const Settings& settings) {
  auto path = settings_path(app);
  if (!path) return std::unexpected(std::move(path.error()));
  return fs::write_atomic(*path, settings_text(settings));
}

std::expected<Settings, CommandError> update_settings(
    const framework::App& app,
    const std::function<std::expected<Settings, CommandError>(Settings)>& change) {
  // The mutex is not recursive, so `change` must not call update_settings itself. Calling
  // write_settings directly bypasses this lock.
  std::lock_guard lock(settings_lock());
  auto changed = change(read_settings(app));
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (auto written = write_settings(app, *changed); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::move(*changed);
}

std::string_view tier_name(const Settings& settings) {
  // Compares exact text, so an unset tier and an unknown one such as "Team" both become
  // "unchosen".
  if (settings.tier == "solo") return "solo";
  if (settings.tier == "team") return "team";
  return "unchosen";
}

json::Value settings_json(const Settings& settings) {
  json::Value out = json::Value::object();
  out["tier"] = std::string(tier_name(settings));
  // The backup is not part of this answer.
  if (settings.server) out["server"] = *settings.server;
  return out;
}

std::expected<Settings, CommandError> choose_tier(const framework::App& app,
                                                  const std::string& tier,
                                                  const std::optional<std::string>& server) {
  if (tier != "solo" && tier != "team") {
    return std::unexpected(
        CommandError::invalid_without_issues("StorLoom did not understand that answer."));
  }
  // Stays unset for "solo" even when a server was given. For "team", "  studio  " is kept as
  // "studio", and a text of white space alone counts as no server.
  std::optional<std::string> kept;
  if (tier == "team" && server) {
    std::string trimmed(text::trim_white_space(*server));
    if (!trimmed.empty()) kept = std::move(trimmed);
  }
  return update_settings(app, [&](Settings current) {
    // Builds new settings rather than editing the current ones, so choosing "solo" also clears a
    // stored server. The backup comes from the value read under the lock, not from an earlier
    // read.
    return std::expected<Settings, CommandError>(Settings{tier, kept, std::move(current.backup)});
  });
}

}  // namespace storloom::settings
