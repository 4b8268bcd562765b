// Takes brought in from the studio or a bundle: the check a take's path and bytes must pass, and
// the refusal that names a take that does not. Plain functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "error/command_error.h"

namespace storloom::audio::takes {

// Whether decoded bytes may be brought in at `path`: a canonical take path, at most
// kMaxTakeBytes, and bytes that begin as its extension's format does.
bool is_voice_over_take(std::string_view path, std::string_view bytes);
// The path as the refusal shows it: characters below U+0020 and from U+007F to U+009F as "?",
// cut after its first 120 characters (whole UTF-8 sequences).
std::string shown_path(std::string_view path);
// "invalid": "StorLoom did not bring in the takes, because {shown path} is not a voice-over
// take. Nothing was changed." with the one issue {message "not a voice-over take", path}.
CommandError not_a_voice_over_take(std::string_view path);

}  // namespace storloom::audio::takes
