/*
 * Keeps, lists, removes, reveals and streams the recorded takes of the open project. Each command
 * enters through AppState's project access, which supplies the root that the audio module resolves
 * takes against. Revealing and streaming share one lookup, so the same request fields lead both to
 * the same take. Streaming stays inside the project access until its answer is built, while
 * revealing leaves it as soon as the file is known. An address for playback goes out only once the
 * window's asset scope has accepted the file.
 */
#include "commands/takes.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/take_files.h"
#include "audio/takes.h"
#include "framework/asset_scope.h"
#include "framework/command_context.h"
#include "fs/revision.h"
#include "platform/reveal.h"
#include "state/app_state.h"

namespace storloom::commands {
namespace stdfs = std::filesystem;

namespace {

using Answer = std::expected<json::Value, CommandError>;

// The one way the commands here reach the shared state; the type and the "state" key have to match
// what the context holds.
state::AppState& app_state(framework::CommandContext& context) {
  return context.state<state::AppState>("state");
}

// The line's take named by the request's "string", "locale", "asset" and "name".
std::expected<audio::takes::FoundTake, CommandError> find_requested(
    const stdfs::path& root, const framework::CommandContext& context) {
  return audio::takes::find_and_resolve(root, context.text("string"), context.text("locale"),
                                        context.optional_text("asset"),
                                        context.optional_text("name"));
}

}  // namespace

Answer save_take(framework::CommandContext& context) {
  const std::optional<std::string> name = context.optional_text("name");
  // Filled by position, so the order asset key, locale, format, data, name matters: neighbouring
  // texts would swap without a compile error.
  const audio::takes::TakeUpload upload{context.text("assetKey"), context.text("locale"),
                                        context.text("format"), context.text("data"), name};
  return state::with_open_project(app_state(context), [&](const stdfs::path& root) -> Answer {
    auto asset = audio::takes::keep_take(root, upload);
    if (!asset) return std::unexpected(std::move(asset.error()));
    return json::Value{{"asset", std::move(*asset)}};
  });
}

Answer held_takes(framework::CommandContext& context) {
  return state::with_open_project(app_state(context), [&](const stdfs::path& root) -> Answer {
    // The names are used without an error test, so only the project access itself can make this
    // command fail.
    return json::Value{
        {"names", json::Value(audio::takes::held_take_names(root, context.text("locale")))}};
  });
}

Answer remove_take(framework::CommandContext& context) {
  return state::with_open_project(app_state(context), [&](const stdfs::path& root) -> Answer {
    // Finding and removing are one call under the project lock, so another command that needs the
    // lock cannot come in between.
    auto removed = audio::takes::remove_line_takes(
        root, context.text("string"), context.text("locale"), context.optional_text("asset"),
        context.optional_text("name"));
    if (!removed) return std::unexpected(std::move(removed.error()));
    return json::Value{{"removed", json::Value(*removed)}};
  });
}

Answer reveal_take(framework::CommandContext& context) {
  // Only the lookup runs under the project lock. The reveal below works on the resolved path
  // afterwards, so other project commands need not wait for it.
  auto found = state::with_open_project(
      app_state(context), [&](const stdfs::path& root) { return find_requested(root, context); });
  if (!found) return std::unexpected(std::move(found.error()));
  const std::shared_ptr<platform::RevealConfig> registered =
      context.app().state<platform::RevealConfig>();
  // The configuration is optional: with none registered the pointer is null and a default one is
  // used.
  const platform::RevealConfig config = registered ? *registered : platform::RevealConfig{};
  if (auto revealed = platform::reveal_file(config, found->resolved); !revealed) {
    return std::unexpected(CommandError::internal(takes::kCouldNotReveal, revealed.error()));
  }
  return json::Value(nullptr);
}

Answer take_stream_url(framework::CommandContext& context) {
  return state::with_open_project(app_state(context), [&](const stdfs::path& root) -> Answer {
    auto found = find_requested(root, context);
    if (!found) return std::unexpected(std::move(found.error()));
    // Made by the same call on the resolved path as in the peaks command, so a client can compare
    // the two answers' fingerprints.
    auto fingerprint = fs::revision_of(found->resolved);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    // A view, not a copy, so the take is left intact until the answer is built: its members are
    // copied below, not moved.
    const std::string_view format = audio::format_of_extension(found->take.path);
    // Built early, but it leaves only in the final answer, after the scope has accepted this same
    // path.
    std::string url = framework::asset_address(found->resolved);
    const std::shared_ptr<framework::AssetScope> scope =
        context.app().state<framework::AssetScope>();
    // Without a registered scope nothing could serve the address, so the request fails here and no
    // dead link is handed out.
    if (!scope) {
      return std::unexpected(CommandError::from_shell_error(
          takes::kCouldNotPlay, "this window serves no files of the project"));
    }
    // A refusal by the scope ends the command, so an address is never returned for a file the
    // window may not load.
    if (!scope->allow(found->resolved)) {
      return std::unexpected(CommandError::from_shell_error(
          takes::kCouldNotPlay, "the take is no longer a regular file that can be served"));
    }
    // durationMs is a constant 0 because nothing here decodes the file; the peaks answer carries
    // the duration found by decoding.
    json::Value asset{{"assetKey", found->take.asset_key},
                      {"durationMs", 0},
                      {"fingerprint", std::move(*fingerprint)},
                      {"format", std::string(format)},
                      {"locale", found->take.locale},
                      {"resolution", std::string(found->take.resolution)}};
    return json::Value{{"asset", std::move(asset)},
                       {"mimeType", std::string(audio::takes::mime_type_of_format(format))},
                       {"url", std::move(url)}};
  });
}

}  // namespace storloom::commands
