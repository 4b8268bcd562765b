// Project bundles: the checks that make a bundle's files and recordings safe to write, and the
// writer both bundle commands share. The bundle document itself is the window's; the core sees
// only the files ({path, value} objects) and recordings ({path, base64} objects) it split out.
//
// Every refusal of a path or recording comes before anything is written. Every write resolves
// inside the target folder (paths::resolve_in_project), so no link in it leads out.
//
// Plain functions without state; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::interchange {

// The largest recording a bundle may carry, decoded (512 MiB).
inline constexpr std::uint64_t kMaxRecordingBytes = 536870912;

// A recording whose path and bytes passed the checks, ready to be written.
struct AcceptedRecording {
  std::string path;
  std::string bytes;
};

// The text standing for a path in a message: control characters as "?", cut after 120
// characters, "a file with no name" for nothing.
std::string shown_path(std::string_view path);

// Nothing, or the "invalid" refusal naming the first file whose path is not a project file.
std::expected<void, CommandError> check_bundle_paths(const std::vector<json::Value>& files);

// Decodes and checks every recording in order; the first that is not a voice-over take (path,
// base64, size, content) is refused. The decoded size is reckoned from the text's length first,
// so a recording over `max_bytes` is refused without being decoded.
std::expected<std::vector<AcceptedRecording>, CommandError> accept_recordings(
    const std::vector<json::Value>& recordings, std::uint64_t max_bytes = kMaxRecordingBytes);

// The project's name: the text "name" of the first "project.storloom.json" file's object value,
// else the empty text.
std::string bundle_project_name(const std::vector<json::Value>& files);

// Writes the files (canonical JSON) and the recordings into `target`, made with its parents when
// missing. Nothing is rolled back after a failure: what was written stays.
std::expected<void, CommandError> write_bundle(const std::filesystem::path& target,
                                               const std::vector<json::Value>& files,
                                               const std::vector<AcceptedRecording>& recordings);

// Where a bundle opened into the chosen folder goes: the folder itself when it is empty, else a
// new folder in it named `folder_name` (paths::make_new_child).
std::expected<std::filesystem::path, CommandError> bundle_target(
    const std::filesystem::path& chosen, const std::string& folder_name);

// Writes the practice project below the data folder (paths::practice_project_dir) anew from the
// bundle's files: the paths are checked first, then whatever stands there (a link itself, never
// what it leads to) is removed and the files written. Answers the folder, canonical when it can be
// made. The caller closes the practice project first when it is open.
std::expected<std::filesystem::path, CommandError> write_practice_project(
    const std::optional<std::filesystem::path>& data_folder, const std::vector<json::Value>& files);

}  // namespace storloom::interchange
