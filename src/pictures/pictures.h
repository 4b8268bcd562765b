// Notebook pictures: kept inside the project under "notebook/images/", named after their content
// ("notebook/images/" + the first 16 hexadecimal digits of the SHA-256 of the bytes + "." + the
// type's extension), and read back as data URLs.
//
// Pictures are plain files: not indexed, and keeping one takes no project write lock. The
// commands hold AppState's project lock from the open-project check until they answer (the fetch
// only for its keeping step); no other lock is taken. Two keepers of the same bytes find the file
// or write the same bytes atomically, and a file already under the name is never replaced.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::state {
class AppState;
}  // namespace storloom::state

namespace storloom::pictures {

// The most bytes a picture may have (20 MiB).
inline constexpr std::size_t kMaxPictureBytes = 20971520;

inline constexpr const char* kDamaged =
    "This picture arrived damaged, so StorLoom did not keep it.";
inline constexpr const char* kTooLarge =
    "That picture is larger than 20 MB, so StorLoom did not keep it.";
inline constexpr const char* kNotAPicture =
    "That file is not a picture StorLoom can keep: use a PNG, JPEG, GIF, WebP or SVG.";
inline constexpr const char* kNotInProject = "This picture is not in the project folder.";

// "invalid" with one issue at ["data"] carrying the same message and the code "invalid".
CommandError invalid_data_error(std::string message);
// "not-found" with kNotInProject and the subject {kind "other", description the path}.
CommandError not_in_project(std::string_view path);

// The extension of the picture type the bytes are ("png", "jpg", "gif", "webp", "svg"), or none.
std::optional<std::string_view> picture_extension(std::string_view bytes);
// Whether a kept picture's name has the form "notebook/images/<16 lowercase hex>.<extension>".
bool is_picture_name(std::string_view path);
// The MIME type of a kept picture's name, by the text after its last ".".
std::string_view picture_mime_type(std::string_view path);

// Keeps the bytes under their name inside `root` unless a file is there already; {path}.
std::expected<json::Value, CommandError> store_picture(const std::filesystem::path& root,
                                                       std::string_view bytes);
// The data URL of a kept picture inside `root`; the "not-found" refusal for a name outside the
// form (without touching the disk) and for a file that is missing, cannot be read or is larger
// than kMaxPictureBytes (known before reading).
std::expected<std::string, CommandError> read_picture(const std::filesystem::path& root,
                                                      std::string_view path);
// Takes AppState's project lock and keeps the bytes in the open project.
std::expected<json::Value, CommandError> store_in_open_project(state::AppState& state,
                                                               std::string_view bytes);

}  // namespace storloom::pictures
