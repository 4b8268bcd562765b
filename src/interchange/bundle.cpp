/*
 * Checks the files and recordings split out of a project bundle, then writes them into a folder.
 * check_bundle_paths and accept_recordings stop at the first bad entry and put its index in the
 * error; write_bundle checks the paths again, makes the folder and writes files before recordings.
 * write_practice_project replaces a whole folder by way of write_bundle, while bundle_target only
 * settles where a bundle goes. Checks come before changes to the disk, so that a refused path
 * leaves the folder as it was.
 */
#include "interchange/bundle.h"

#include <optional>
#include <system_error>

#include "audio/incoming_takes.h"
#include "audio/takes.h"
#include "codec/base64.h"
#include "fs/canonical_json.h"
#include "fs/empty_folder.h"
#include "paths/new_project.h"
#include "paths/project_files.h"
#include "paths/project_io.h"
#include "paths/project_root.h"
#include "paths/safe_path.h"

namespace storloom::interchange {
namespace {

namespace stdfs = std::filesystem;

// The issue is placed at {which, index, "path"}, for example files, 3, path, so that it points at
// the entry in the list that was passed in.
CommandError bundle_refusal(std::string_view path, std::string_view which, std::size_t index,
                            std::string_view what, std::string_view issue) {
  return CommandError::invalid_field("StorLoom did not open this project file, because it holds " +
                                         shown_path(path) + ", which is " + std::string(what) +
                                         ", so nothing was written.",
                                     {std::string(which), index, "path"}, std::string(issue));
}

// The decoded size of canonical padded base64 of this length; none when no such text exists.
std::optional<std::uint64_t> decoded_size(std::string_view text) {
  // Four characters stand for three bytes, less one for each "=" of padding: 8 characters ending
  // in "==" give 6 - 2 = 4. A padded text has at least 4 characters here, so the subtraction
  // cannot go below zero; empty text gives 0. The characters themselves are not checked.
  if (text.size() % 4 != 0) return std::nullopt;
  std::uint64_t size = text.size() / 4 * 3;
  if (text.ends_with("==")) return size - 2;
  if (text.ends_with('=')) return size - 1;
  return size;
}

// The member must be there and be text; there is no fallback. The reference points into `record`.
const std::string& member_text(const json::Value& record, const char* key) {
  return record.at(key).get_ref<const std::string&>();
}

// Whatever stands at `path`, looked at without following a link: a folder with everything in
// it, anything else by itself. Nothing there is fine.
std::expected<void, CommandError> remove_whatever_is_at(const stdfs::path& path) {
  std::error_code error;
  const stdfs::file_status status = stdfs::symlink_status(path, error);
  if (error || !stdfs::exists(status)) return {};
  // The status is that of a link itself, so a link to a folder takes the other branch and only the
  // link is removed.
  if (stdfs::is_directory(status)) {
    stdfs::remove_all(path, error);
  } else {
    stdfs::remove(path, error);
  }
  if (error) return std::unexpected(CommandError::from_io(error));
  return {};
}

}  // namespace

std::string shown_path(std::string_view path) {
  std::string shown = audio::takes::shown_path(path);
  return shown.empty() ? std::string("a file with no name") : shown;
}

std::expected<void, CommandError> check_bundle_paths(const std::vector<json::Value>& files) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = member_text(files[i], "path");
    if (!paths::may_write(path, paths::WritePolicy::kBundle)) {
      return std::unexpected(
          bundle_refusal(path, "files", i, "not part of a project", "not a file of a project"));
    }
  }
  return {};
}

std::expected<std::vector<AcceptedRecording>, CommandError> accept_recordings(
    const std::vector<json::Value>& recordings, std::uint64_t max_bytes) {
  std::vector<AcceptedRecording> accepted;
  accepted.reserve(recordings.size());
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    const std::string& path = member_text(recordings[i], "path");
    const std::string& text = member_text(recordings[i], "base64");
    std::optional<std::string> bytes;
    // The length alone rules out an oversized text, so no memory is spent on decoding it. `bytes`
    // then stays empty and the next test refuses the entry.
    if (auto size = decoded_size(text); size && *size <= max_bytes) {
      bytes = codec::base64_decode(text);
    }
    // `!bytes` has to come first, since the tests after it read the decoded content.
    if (!bytes || !audio::takes::is_voice_over_take(path, *bytes) || bytes->size() > max_bytes) {
      return std::unexpected(
          bundle_refusal(path, "recordings", i, "not a voice-over take", "not a voice-over take"));
    }
    accepted.push_back({path, std::move(*bytes)});
  }
  return accepted;
}

std::string bundle_project_name(const std::vector<json::Value>& files) {
  for (const json::Value& file : files) {
    if (member_text(file, "path") != "project.storloom.json") continue;
    const json::Value& value = file.at("value");
    // The first file with this path decides, even when it has no usable name; later ones are not
    // looked at.
    if (!value.is_object()) return "";
    auto name = value.find("name");
    if (name == value.end() || !name->is_string()) return "";
    return name->get<std::string>();
  }
  return "";
}

std::expected<void, CommandError> write_bundle(const stdfs::path& target,
                                               const std::vector<json::Value>& files,
                                               const std::vector<AcceptedRecording>& recordings) {
  // Both checks go through the full lists before the folder is made. Recordings are checked by
  // path only; their content is the business of accept_recordings.
  if (auto checked = check_bundle_paths(files); !checked) return checked;
  for (const AcceptedRecording& recording : recordings) {
    if (!audio::takes::is_take_path(recording.path)) {
      return std::unexpected(CommandError::invalid_without_issues(
          "StorLoom did not open this project file, because a recording in it is "
          "not a voice-over take."));
    }
  }
  std::error_code error;
  stdfs::create_directories(target, error);
  if (error) return std::unexpected(CommandError::from_io(error));
  // The root is opened after create_directories because the folder may not have existed before.
  auto root = paths::open_root(target);
  if (!root) return std::unexpected(std::move(root.error()));
  for (const json::Value& file : files) {
    auto place = paths::resolve_in_project(*root, member_text(file, "path"));
    if (!place) return std::unexpected(std::move(place.error()));
    if (auto written =
            paths::write_project_file(*root, *place, fs::to_pretty_json(file.at("value")), false);
        !written) {
      return written;
    }
  }
  for (const AcceptedRecording& recording : recordings) {
    auto place = paths::resolve_in_project(*root, recording.path);
    if (!place) return std::unexpected(std::move(place.error()));
    if (auto written = paths::write_project_file(*root, *place, recording.bytes, false); !written) {
      return written;
    }
  }
  return {};
}

std::expected<stdfs::path, CommandError> bundle_target(const stdfs::path& chosen,
                                                       const std::string& folder_name) {
  auto empty = fs::is_empty_folder(chosen);
  if (!empty) return std::unexpected(std::move(empty.error()));
  if (*empty) return chosen;
  return paths::make_new_child(chosen, folder_name);
}

std::expected<stdfs::path, CommandError> write_practice_project(
    const std::optional<stdfs::path>& data_folder, const std::vector<json::Value>& files) {
  auto folder = paths::practice_project_dir(data_folder);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Checked ahead of the removal: write_bundle makes the same check, but by then the former
  // project would be gone.
  if (auto checked = check_bundle_paths(files); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto removed = remove_whatever_is_at(*folder); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  if (auto written = write_bundle(*folder, files, {}); !written) {
    return std::unexpected(std::move(written.error()));
  }
  std::error_code error;
  // The canonical form needs an existing path, so it is asked for after the write. If that fails
  // the files are still in place, and the plain path is the answer.
  stdfs::path canonical = stdfs::canonical(*folder, error);
  return error ? *folder : canonical;
}

}  // namespace storloom::interchange
