// Takes in a project folder: keeping one the window recorded, the names held for a language,
// removing a line's takes, and a line's take found with its path on disk.
//
// Takes are plain files under "audio/" (audio/takes.h): nothing here touches the index. Plain
// functions; the callers hold the open project's lock across each call.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/takes.h"
#include "error/command_error.h"

namespace storloom::audio::takes {

inline constexpr const char* kCouldNotRemove =
    "StorLoom could not take that take out of the project folder.";

// A take as the window sends it to be kept; views of the caller's texts.
struct TakeUpload {
  std::string_view asset_key;
  std::string_view locale;
  std::string_view format;
  // The bytes in base64.
  std::string_view data;
  // A named take's name; without it the take is keyed by asset_key.
  std::optional<std::string_view> name;
};

// Writes the take at its canonical path ("<locale>/<name>" or the asset key as the stem). Refused
// as "invalid" for data that is not base64, an unusable name or key, check_take_upload's
// refusals, and a take of the line in another format. Answers its asset path.
std::expected<std::string, CommandError> keep_take(const std::filesystem::path& root,
                                                   const TakeUpload& upload);

// The names with a take in `locale` (regular files directly in "audio/" and "audio/<locale>/",
// with a take extension, named "<name>_<locale>"), in byte order; none for a malformed locale.
std::vector<std::string> held_take_names(const std::filesystem::path& root,
                                         std::string_view locale);

// Removes the line's canonical takes in `locale`: the asset path's, the named ones, then the keyed
// ones, each that is a regular file (links followed to tell). A take that is a link loses the
// link. Answers the asset paths removed, in that order.
std::expected<std::vector<std::string>, CommandError> remove_line_takes(
    const std::filesystem::path& root, std::string_view string_key, std::string_view locale,
    const std::optional<std::string>& asset, const std::optional<std::string>& name);

// A line's take as find_take found it, and its path on disk.
struct FoundTake {
  TakeFile take;
  std::filesystem::path resolved;
};
std::expected<FoundTake, CommandError> find_and_resolve(const std::filesystem::path& root,
                                                        std::string_view string_key,
                                                        std::string_view locale,
                                                        const std::optional<std::string>& asset,
                                                        const std::optional<std::string>& name);

}  // namespace storloom::audio::takes
