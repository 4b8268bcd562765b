// The take commands: keeping a recorded take, naming the takes held for a language, removing a
// line's take, showing it in the file manager and the address the window plays it from.
//
// Takes are plain files under "audio/" (audio/takes.h): not indexed, so these commands take no
// commands::WRITE_LOCK, update no index and send no event. Each holds AppState's project lock
// from its open-project check until its answer is built (reveal: until the take's path is
// resolved, not while the file manager is reached); stream_url takes the asset scope's lock
// inside it, for allowing the one file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "audio/takes.h"
#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

namespace takes {

inline constexpr const char* kCouldNotRemove =
    "StorLoom could not take that take out of the project folder.";
inline constexpr const char* kCouldNotReveal =
    "StorLoom could not open the folder this take is kept in.";
inline constexpr const char* kCouldNotPlay = "StorLoom could not let the window play this take.";

// "asset://localhost/" + the absolute path with every byte other than ASCII letters, digits,
// "-", ".", "/", "_" and "~" written as "%XX" (bytes that are not UTF-8 first become U+FFFD).
std::string playback_address(const std::filesystem::path& file);
// "audio/ogg", "audio/mpeg" or "audio/wav" for a format of audio::format_of_extension.
std::string_view mime_type_of_format(std::string_view format);

}  // namespace takes

// A line's take as the lookup found it, and its path on disk, found from the request's "string",
// "locale", "asset" and "name" while the caller holds the project lock.
struct FoundTake {
  audio::takes::TakeFile take;
  std::filesystem::path resolved;
};
std::expected<FoundTake, CommandError> find_and_resolve(const std::filesystem::path& root,
                                                        const CommandContext& context);

// storloom_audio_save {assetKey, locale, format, data, name?}: {asset}.
std::expected<json::Value, CommandError> save_take(CommandContext& context);
// storloom_audio_held {locale}: {names}.
std::expected<json::Value, CommandError> held_takes(CommandContext& context);
// storloom_audio_remove {string, locale, asset?, name?}: {removed}.
std::expected<json::Value, CommandError> remove_take(CommandContext& context);
// storloom_audio_reveal {string, locale, asset?, name?}: null.
std::expected<json::Value, CommandError> reveal_take(CommandContext& context);
// storloom_audio_stream_url {string, locale, asset?, name?}: {asset, mimeType, url}.
std::expected<json::Value, CommandError> take_stream_url(CommandContext& context);

}  // namespace storloom::commands
