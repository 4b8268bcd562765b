// The take commands: keeping a recorded take, naming the takes held for a language, removing a
// line's take, showing it in the file manager and the address the window plays it from.
//
// Takes are plain files under "audio/" (audio/take_files.h): not indexed, so these commands take
// no state::WRITE_LOCK, update no index and send no event. Each holds AppState's project lock
// from its open-project check until its answer is built (reveal: until the take's path is
// resolved, not while the file manager is reached); stream_url takes the asset scope's lock
// inside it, for allowing the one file.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

namespace takes {

inline constexpr const char* kCouldNotReveal =
    "StorLoom could not open the folder this take is kept in.";
inline constexpr const char* kCouldNotPlay = "StorLoom could not let the window play this take.";

}  // namespace takes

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
