#include "commands/studio_takes.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "audio/takes.h"
#include "codec/base64.h"
#include "commands/command_context.h"
#include "crypto/sha256.h"
#include "fs/project_io.h"
#include "fs/regular_file.h"
#include "paths/safe_path.h"
#include "state/app_state.h"
#include "studio/guards.h"

namespace storloom::commands {
namespace stdfs = std::filesystem;

namespace studio_takes {
namespace {

constexpr std::size_t kShownCharacters = 120;

// One checked recording, ready to be written.
struct Incoming {
  std::string path;
  stdfs::path target;
  std::string bytes;
  studio::Guard guard;
};

}  // namespace

bool is_voice_over_take(std::string_view path, std::string_view bytes) {
  const std::size_t dot = path.rfind('.');
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  return audio::takes::is_take_path(path) && bytes.size() <= audio::takes::kMaxTakeBytes &&
         audio::takes::content_matches_extension(extension, bytes);
}

std::string shown_path(std::string_view path) {
  std::string shown;
  std::size_t characters = 0;
  std::size_t at = 0;
  while (at < path.size() && characters < kShownCharacters) {
    const auto lead = static_cast<unsigned char>(path[at]);
    const std::size_t length =
        lead < 0x80 ? 1 : std::max<std::size_t>(json::utf8_sequence(path, at), 1);
    const bool control =
        lead < 0x20 || lead == 0x7F ||
        (length == 2 && lead == 0xC2 && static_cast<unsigned char>(path[at + 1]) <= 0x9F);
    if (control) {
      shown += '?';
    } else {
      shown += path.substr(at, length);
    }
    at += length;
    ++characters;
  }
  return shown;
}

CommandError not_a_voice_over_take(std::string_view path) {
  json::Value issue{{"message", "not a voice-over take"}, {"path", std::string(path)}};
  return CommandError(ErrorKind::kInvalid, "StorLoom did not bring in the takes, because " +
                                               shown_path(path) +
                                               " is not a voice-over take. Nothing was changed.")
      .with_detail("issues", json::Value::array({std::move(issue)}));
}

}  // namespace studio_takes

std::expected<json::Value, CommandError> studio_takes_command(CommandContext& context) {
  const std::optional<std::vector<std::string>> wanted = context.optional_text_list("paths");
  return state::with_open_project(
      context.state<state::AppState>("state"),
      [&](const stdfs::path& root) -> std::expected<json::Value, CommandError> {
        json::Value takes = json::Value::array();
        for (const std::string& path : audio::takes::list_recordings(root)) {
          if (wanted && std::ranges::find(*wanted, path) == wanted->end()) continue;
          auto file = paths::resolve_in_project(root, path);
          if (!file) continue;
          auto bytes = fs::read_regular(*file);
          if (!bytes) return std::unexpected(CommandError::from_io(bytes.error()));
          auto oid = crypto::sha256_hex(*bytes);
          if (!oid) return std::unexpected(std::move(oid.error()));
          json::Value entry{{"oid", std::move(*oid)}, {"path", path}, {"size", bytes->size()}};
          if (wanted) entry["base64"] = codec::base64_encode(*bytes);
          takes.push_back(std::move(entry));
        }
        return json::Value{{"takes", std::move(takes)}};
      });
}

std::expected<json::Value, CommandError> write_recordings_command(CommandContext& context) {
  const std::vector<json::Value>& recordings = context.list("recordings");
  return state::with_open_project(
      context.state<state::AppState>("state"),
      [&](const stdfs::path& root) -> std::expected<json::Value, CommandError> {
        std::vector<studio_takes::Incoming> incoming;
        incoming.reserve(recordings.size());
        for (const json::Value& record : recordings) {
          std::string path = record.at("path").get<std::string>();
          std::optional<std::string> bytes =
              codec::base64_decode(record.at("base64").get_ref<const std::string&>());
          if (!bytes || !studio_takes::is_voice_over_take(path, *bytes)) {
            return std::unexpected(studio_takes::not_a_voice_over_take(path));
          }
          studio::Guard guard = studio::guard_of(record);
          if (auto checked = studio::check_oid(path, guard); !checked) {
            return std::unexpected(std::move(checked.error()));
          }
          auto target = paths::resolve_in_project(root, path);
          if (!target) return std::unexpected(std::move(target.error()));
          incoming.push_back(
              {std::move(path), std::move(*target), std::move(*bytes), std::move(guard)});
        }
        json::Value written = json::Value::array();
        json::Value skipped = json::Value::array();
        for (const studio_takes::Incoming& take : incoming) {
          auto matches = studio::still_matches(take.target, take.guard);
          if (!matches) return std::unexpected(std::move(matches.error()));
          if (!*matches) {
            skipped.push_back(take.path);
            continue;
          }
          if (auto done = fs::write_project_file(root, take.target, take.bytes, false); !done) {
            return std::unexpected(std::move(done.error()));
          }
          written.push_back(take.path);
        }
        return json::Value{{"skipped", std::move(skipped)}, {"written", std::move(written)}};
      });
}

}  // namespace storloom::commands
