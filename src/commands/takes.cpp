#include "commands/takes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "audio/takes.h"
#include "codec/base64.h"
#include "framework/asset_scope.h"
#include "framework/command_context.h"
#include "fs/revision.h"
#include "paths/project_io.h"
#include "paths/safe_path.h"
#include "paths/text_forms.h"
#include "platform/reveal.h"
#include "state/app_state.h"
#include "text/utf8.h"

namespace storloom::commands {
namespace stdfs = std::filesystem;
using audio::takes::kTakeExtensions;

namespace {

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

bool status_readable(const stdfs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

bool is_regular_following_links(const stdfs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

state::AppState& app_state(framework::CommandContext& context) {
  return context.state<state::AppState>("state");
}

// The names held in one folder of takes (entries directly in it, regular files only).
void add_held_names(const stdfs::path& folder, std::string_view suffix,
                    std::set<std::string>& names) {
  std::error_code error;
  stdfs::directory_iterator entries(folder, error);
  if (error) return;
  for (; entries != stdfs::directory_iterator(); entries.increment(error)) {
    std::error_code entry_error;
    if (!stdfs::is_regular_file(entries->symlink_status(entry_error)) || entry_error) continue;
    const std::string file = entries->path().filename().native();
    if (!text::is_valid_utf8(file)) continue;
    const std::size_t dot = file.rfind('.');
    if (dot == std::string::npos ||
        !audio::takes::is_take_audio_extension(std::string_view(file).substr(dot + 1))) {
      continue;
    }
    const std::string_view stem = std::string_view(file).substr(0, dot);
    if (stem.size() <= suffix.size() || !stem.ends_with(suffix)) continue;
    names.emplace(stem.substr(0, stem.size() - suffix.size()));
  }
}

}  // namespace

std::expected<FoundTake, CommandError> find_and_resolve(const stdfs::path& root,
                                                        const framework::CommandContext& context) {
  const std::optional<std::string> asset = context.optional_text("asset");
  const std::optional<std::string> name = context.optional_text("name");
  auto take = audio::takes::find_take(root, context.text("string"), context.text("locale"),
                                      view(asset), view(name));
  if (!take) return std::unexpected(std::move(take.error()));
  auto resolved = paths::resolve_in_project(root, take->path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return FoundTake{std::move(*take), std::move(*resolved)};
}

namespace takes {

std::string playback_address(const stdfs::path& file) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string address = "asset://localhost/";
  for (char c : paths::utf8_lossy(file.native())) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '/' || c == '_' || c == '~') {
      address += c;
    } else {
      address += '%';
      address += kHex[byte >> 4];
      address += kHex[byte & 0x0F];
    }
  }
  return address;
}

std::string_view mime_type_of_format(std::string_view format) {
  if (format == "ogg") return "audio/ogg";
  if (format == "mp3") return "audio/mpeg";
  return "audio/wav";
}

}  // namespace takes

std::expected<json::Value, CommandError> save_take(framework::CommandContext& context) {
  using audio::takes::invalid_take_error;
  return state::with_open_project(
      app_state(context), [&](const stdfs::path& root) -> std::expected<json::Value, CommandError> {
        const std::optional<std::string> bytes = codec::base64_decode(context.text("data"));
        if (!bytes) {
          return std::unexpected(invalid_take_error(
              "data", "This take arrived damaged, so StorLoom did not keep it.", "not base64"));
        }
        const std::string& locale = context.text("locale");
        const std::string& format = context.text("format");
        const std::optional<std::string> name = context.optional_text("name");
        std::string stem;
        if (name) {
          if (!audio::takes::is_take_name(*name)) {
            return std::unexpected(
                invalid_take_error("name", "StorLoom cannot keep a take under that name."));
          }
          stem = locale + "/" + *name;
        } else {
          stem = context.text("assetKey");
          if (!audio::takes::is_flat_take_name(stem)) {
            return std::unexpected(
                invalid_take_error("assetKey", "StorLoom cannot keep a take for that line."));
          }
        }
        if (auto checked = audio::takes::check_take_upload(locale, format, *bytes); !checked) {
          return std::unexpected(std::move(checked.error()));
        }
        for (std::string_view extension : kTakeExtensions) {
          if (extension == format) continue;
          auto other =
              paths::resolve_in_project(root, audio::takes::join_take(stem, locale, extension));
          if (other && status_readable(*other)) {
            return std::unexpected(invalid_take_error(
                "format", "This line already has a take in " +
                              std::string(audio::takes::format_display_name(extension)) +
                              ", which a generated take never replaces."));
          }
        }
        const std::string path = audio::takes::join_take(stem, locale, format);
        auto target = paths::resolve_in_project(root, path);
        if (!target) return std::unexpected(std::move(target.error()));
        if (auto written = paths::write_project_file(root, *target, *bytes, false); !written) {
          return std::unexpected(std::move(written.error()));
        }
        return json::Value{{"asset", path.substr(std::string_view("audio/").size())}};
      });
}

std::expected<json::Value, CommandError> held_takes(framework::CommandContext& context) {
  return state::with_open_project(
      app_state(context), [&](const stdfs::path& root) -> std::expected<json::Value, CommandError> {
        const std::string& locale = context.text("locale");
        std::set<std::string> names;
        if (audio::takes::is_locale(locale)) {
          const std::string suffix = "_" + locale;
          for (const std::string& folder : {std::string("audio"), "audio/" + locale}) {
            if (auto resolved = paths::resolve_in_project(root, folder)) {
              add_held_names(*resolved, suffix, names);
            }
          }
        }
        json::Value list = json::Value::array();
        for (const std::string& held : names) list.push_back(held);
        return json::Value{{"names", std::move(list)}};
      });
}

std::expected<json::Value, CommandError> remove_take(framework::CommandContext& context) {
  return state::with_open_project(
      app_state(context), [&](const stdfs::path& root) -> std::expected<json::Value, CommandError> {
        const std::string& locale = context.text("locale");
        std::vector<std::string> candidates;
        auto add = [&](std::string candidate) {
          if (candidates.empty() || candidates.back() != candidate) {
            candidates.push_back(std::move(candidate));
          }
        };
        if (audio::takes::is_locale(locale)) {
          if (auto asset = context.optional_text("asset")) {
            if (auto path = audio::takes::take_path(*asset, locale)) add(std::move(*path));
          }
          if (auto name = context.optional_text("name");
              name && audio::takes::is_take_name(*name)) {
            for (std::string_view extension : kTakeExtensions) {
              add(audio::takes::join_take(locale + "/" + *name, locale, extension));
            }
          }
          if (auto key = audio::takes::asset_key_for_string(context.text("string"));
              key && audio::takes::is_flat_take_name(*key)) {
            for (std::string_view extension : kTakeExtensions)
              add(audio::takes::join_take(*key, locale, extension));
          }
        }
        json::Value removed = json::Value::array();
        for (const std::string& candidate : candidates) {
          auto resolved = paths::resolve_in_project(root, candidate);
          if (!resolved) return std::unexpected(std::move(resolved.error()));
          if (!is_regular_following_links(*resolved)) continue;
          // The entry the take's name stands for goes, not what a link there leads to: a take
          // that is a link loses the link, and the file it names stays.
          const stdfs::path own = root / candidate;
          if (::unlink(own.c_str()) != 0) {
            return std::unexpected(CommandError::internal(
                takes::kCouldNotRemove, std::error_code(errno, std::generic_category()).message()));
          }
          removed.push_back(candidate.substr(std::string_view("audio/").size()));
        }
        return json::Value{{"removed", std::move(removed)}};
      });
}

std::expected<json::Value, CommandError> reveal_take(framework::CommandContext& context) {
  auto found = state::with_open_project(
      app_state(context), [&](const stdfs::path& root) { return find_and_resolve(root, context); });
  if (!found) return std::unexpected(std::move(found.error()));
  const std::shared_ptr<platform::RevealConfig> registered =
      context.app().state<platform::RevealConfig>();
  const platform::RevealConfig config = registered ? *registered : platform::RevealConfig{};
  if (auto revealed = platform::reveal_file(config, found->resolved); !revealed) {
    return std::unexpected(CommandError::internal(takes::kCouldNotReveal, revealed.error()));
  }
  return json::Value(nullptr);
}

std::expected<json::Value, CommandError> take_stream_url(framework::CommandContext& context) {
  return state::with_open_project(
      app_state(context), [&](const stdfs::path& root) -> std::expected<json::Value, CommandError> {
        auto found = find_and_resolve(root, context);
        if (!found) return std::unexpected(std::move(found.error()));
        auto fingerprint = fs::revision_of(found->resolved);
        if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
        const std::string_view format = audio::format_of_extension(found->take.path);
        std::string url = takes::playback_address(found->resolved);
        const std::shared_ptr<framework::AssetScope> scope =
            context.app().state<framework::AssetScope>();
        if (!scope) {
          return std::unexpected(CommandError::from_shell_error(
              takes::kCouldNotPlay, "this window serves no files of the project"));
        }
        if (!scope->allow(found->resolved)) {
          return std::unexpected(CommandError::from_shell_error(
              takes::kCouldNotPlay, "the take is no longer a regular file that can be served"));
        }
        json::Value asset{{"assetKey", found->take.asset_key},
                          {"durationMs", 0},
                          {"fingerprint", std::move(*fingerprint)},
                          {"format", std::string(format)},
                          {"locale", found->take.locale},
                          {"resolution", std::string(found->take.resolution)}};
        return json::Value{{"asset", std::move(asset)},
                           {"mimeType", std::string(takes::mime_type_of_format(format))},
                           {"url", std::move(url)}};
      });
}

}  // namespace storloom::commands
