/*
 * Decides whether bytes may come in as a take at a given path, and builds the refusal when they
 * may not. The refusal carries the path twice: shortened and with control characters replaced in
 * the sentence, and in full in the issue.
 */
#include "audio/incoming_takes.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "audio/takes.h"
#include "json/json.h"
#include "text/utf8.h"

namespace storloom::audio::takes {
namespace {

constexpr std::size_t kShownCharacters = 120;

}  // namespace

bool is_voice_over_take(std::string_view path, std::string_view bytes) {
  const std::size_t dot = path.rfind('.');
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  // The path and size tests come first, so the content is looked at only when both pass.
  return is_take_path(path) && bytes.size() <= kMaxTakeBytes &&
         content_matches_extension(extension, bytes);
}

std::string shown_path(std::string_view path) {
  std::string shown;
  std::size_t characters = 0;
  std::size_t at = 0;
  while (at < path.size() && characters < kShownCharacters) {
    const auto lead = static_cast<unsigned char>(path[at]);
    // A length of 0, for a byte that starts no valid sequence, is raised to 1 so the loop still
    // moves on.
    const std::size_t length =
        lead < 0x80 ? 1 : std::max<std::size_t>(text::utf8_sequence(path, at), 1);
    // U+0080 to U+009F are encoded as C2 80 to C2 9F, so C2 85 becomes "?" while C2 A0 is kept.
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

}  // namespace storloom::audio::takes
