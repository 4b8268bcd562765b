#include "commands/studio_takes.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "audio/incoming_takes.h"
#include "audio/takes.h"
#include "codec/base64.h"
#include "crypto/sha256.h"
#include "framework/command_context.h"
#include "fs/regular_file.h"
#include "paths/project_io.h"
#include "paths/safe_path.h"
#include "state/app_state.h"
#include "studio/guards.h"

namespace storloom::commands {
namespace stdfs = std::filesystem;

namespace {

// One checked recording, ready to be written.
struct Incoming {
  std::string path;
  stdfs::path target;
  std::string bytes;
  studio::Guard guard;
};

}  // namespace

std::expected<json::Value, CommandError> studio_takes_command(framework::CommandContext& context) {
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

std::expected<json::Value, CommandError> write_recordings_command(
    framework::CommandContext& context) {
  const std::vector<json::Value>& recordings = context.list("recordings");
  return state::with_open_project(
      context.state<state::AppState>("state"),
      [&](const stdfs::path& root) -> std::expected<json::Value, CommandError> {
        std::vector<Incoming> incoming;
        incoming.reserve(recordings.size());
        for (const json::Value& record : recordings) {
          std::string path = record.at("path").get<std::string>();
          std::optional<std::string> bytes =
              codec::base64_decode(record.at("base64").get_ref<const std::string&>());
          if (!bytes || !audio::takes::is_voice_over_take(path, *bytes)) {
            return std::unexpected(audio::takes::not_a_voice_over_take(path));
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
        for (const Incoming& take : incoming) {
          auto matches = studio::still_matches(take.target, take.guard);
          if (!matches) return std::unexpected(std::move(matches.error()));
          if (!*matches) {
            skipped.push_back(take.path);
            continue;
          }
          if (auto done = paths::write_project_file(root, take.target, take.bytes, false); !done) {
            return std::unexpected(std::move(done.error()));
          }
          written.push_back(take.path);
        }
        return json::Value{{"skipped", std::move(skipped)}, {"written", std::move(written)}};
      });
}

}  // namespace storloom::commands
