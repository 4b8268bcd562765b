// Voice-over takes: the file-name rule that ties a take to its line and language, the lookup of a
// line's take, the listing of every take of a project and the check of a take's bytes.
//
// The core keeps no register of takes; the file name is the record. Two canonical forms:
//   named take  "audio/<locale>/<name>_<locale>.<ext>"  (name: ASCII letters, digits, "_", "-")
//   keyed take  "audio/<assetKey>_<locale>.<ext>"       (lowercase letters, digits, "_", "-")
// with <ext> "wav", "ogg" or "mp3", lowercase only. An asset path is a take path without its
// leading "audio/"; it is what the window keeps for a line.
//
// The lookup also finds a take under the voice-over folder stem ("audio/vo/<scene>/<rest>_<locale>
// .<ext>"), which is never a canonical take path: such a file plays and reveals, but is never
// listed, exchanged, counted as held or removed.
//
// Plain functions without state; they only read the file system. Any thread; the commands that
// call them hold the open project's lock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"

namespace storloom::audio {

// "wav", "ogg" or "mp3" by the text after the path's last "." ("ogg" and "mp3" exactly; anything
// else, upper case included, is "wav").
std::string_view format_of_extension(std::string_view path);

namespace takes {

// The take extensions, in the order every list of candidates is made.
inline constexpr std::array<std::string_view, 3> kTakeExtensions = {"wav", "ogg", "mp3"};
// The largest take, in bytes, that is listed, exchanged or brought in (512 MiB).
inline constexpr std::uint64_t kMaxTakeBytes = 536870912;

inline constexpr std::string_view kExplicit = "explicit";
inline constexpr std::string_view kConvention = "convention";
inline constexpr const char* kNobodyRecorded = "Nobody has recorded this line yet.";

// 1 to 35 ASCII characters: a letter, then letters, digits or "-".
bool is_locale(std::string_view text);
// 1 to 160 ASCII letters, digits, "_" or "-", beginning with a letter or a digit.
bool is_take_name(std::string_view text);
// 1 to 128 lowercase ASCII letters, digits, "_" or "-", beginning with a letter or a digit.
bool is_flat_take_name(std::string_view text);
// Exactly "wav", "ogg" or "mp3".
bool is_take_audio_extension(std::string_view text);

// The canonical take path of an asset path (relative to "audio/") in `locale`, or none when the
// two do not form one.
std::optional<std::string> take_path(std::string_view asset_path, std::string_view locale);
// "audio/" + stem + "_" + locale + "." + extension.
std::string join_take(std::string_view stem, std::string_view locale, std::string_view extension);
// Whether a project-relative path is itself a canonical take path.
bool is_take_path(std::string_view path);

// The asset key of a line's string key ("<owner>#<field>": the owner without "-", "__", the field
// with "." as "-"), or none without a "#".
std::optional<std::string> asset_key_for_string(std::string_view string_key);
// "vo/" + the key's part before its first "." + "/" + the rest, or "vo/" + the key without ".".
std::string voice_over_stem(std::string_view string_key);

// A line's take as the lookup found it.
struct TakeFile {
  // The name part the take was found under: the file name before its last "_" (explicit), the
  // name, or the string key's stem that matched.
  std::string asset_key;
  // The project-relative path of the candidate that was found (not the resolved one).
  std::string path;
  // The locale asked for.
  std::string locale;
  // kExplicit (found from the asset path) or kConvention (from the name or the string key).
  std::string_view resolution;

  friend bool operator==(const TakeFile&, const TakeFile&) = default;
};

// The take of a line in a language: the asset path's take, then the named take, then the keyed
// take and the voice-over stem, each in "wav", "ogg", "mp3" order; the first candidate that
// resolves inside `root` and whose status can be read (links followed) wins. None: "not-found"
// kNobodyRecorded with the subject {assetKey: the first string-key stem, kind "audio"}.
std::expected<TakeFile, CommandError> find_take(const std::filesystem::path& root,
                                                std::string_view string_key,
                                                std::string_view locale,
                                                std::optional<std::string_view> asset,
                                                std::optional<std::string_view> name);

// Every canonical take file below "audio/" of `root` that is a regular file (links are left out)
// of at most kMaxTakeBytes, as project-relative paths in byte order. What cannot be read is left
// out; a missing folder gives none.
std::vector<std::string> list_recordings(const std::filesystem::path& root);

// Whether the bytes begin as the extension's format does: "wav" RIFF....WAVE, "ogg" OggS, "mp3"
// ID3 or an MPEG frame sync. False for any other extension.
bool content_matches_extension(std::string_view extension, std::string_view bytes);

// "WAV", "Ogg" or "MP3" for the formats; "WAV" for anything else.
std::string_view format_display_name(std::string_view format);
// "audio/ogg", "audio/mpeg" or "audio/wav" for a format of format_of_extension.
std::string_view mime_type_of_format(std::string_view format);
// The refusal of a take request: "invalid" with one issue {code "invalid", message, path
// [argument]}; the issue's message is `issue_message` when given, else the sentence.
CommandError invalid_take_error(std::string_view argument, std::string sentence,
                                std::optional<std::string_view> issue_message = std::nullopt);
// The checks of a take's locale, format and decoded bytes when it is kept, in that order.
std::expected<void, CommandError> check_take_upload(std::string_view locale,
                                                    std::string_view format,
                                                    std::string_view bytes);

}  // namespace takes
}  // namespace storloom::audio
