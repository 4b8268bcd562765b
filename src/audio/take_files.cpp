/*
 * Turns a line's key, asset path or take name into project-relative paths under "audio/", and
 * keeps, lists, removes or finds the files there. Paths go through `resolve_in_project` before the
 * disk is looked at, and failures travel back as `CommandError` values, except in the listing,
 * which passes over what it cannot read. No state is held between calls: each one looks at the
 * folders afresh, so its answer holds just as long as nobody else changes them.
 */
#include "audio/take_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "codec/base64.h"
#include "paths/project_io.h"
#include "paths/safe_path.h"
#include "text/utf8.h"

namespace storloom::audio::takes {
namespace {

namespace stdfs = std::filesystem;

// The result borrows the caller's string, so the optional passed in must outlive the view.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Tells whether anything at all stands at the path, a folder included. `stat` follows links, so a
// link whose target is gone counts as nothing there, as does any other failure of `stat`.
bool status_readable(const stdfs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

bool is_regular_following_links(const stdfs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The names held in one folder of takes (entries directly in it, regular files only).
void add_held_names(const stdfs::path& folder, std::string_view suffix,
                    std::set<std::string>& names) {
  std::error_code error;
  // A folder that is missing or cannot be opened adds no names and is no error: a language may
  // have no takes yet.
  stdfs::directory_iterator entries(folder, error);
  if (error) return;
  // When `increment` fails it leaves the end iterator, so the loop stops and the names gathered so
  // far stay.
  for (; entries != stdfs::directory_iterator(); entries.increment(error)) {
    std::error_code entry_error;
    // `symlink_status` does not follow links, so a take that is a link is not listed here,
    // although `remove_line_takes` accepts one.
    if (!stdfs::is_regular_file(entries->symlink_status(entry_error)) || entry_error) continue;
    const std::string file = entries->path().filename().native();
    if (!text::is_valid_utf8(file)) continue;
    const std::size_t dot = file.rfind('.');
    if (dot == std::string::npos ||
        !is_take_audio_extension(std::string_view(file).substr(dot + 1))) {
      continue;
    }
    const std::string_view stem = std::string_view(file).substr(0, dot);
    // With the suffix "_en", the stem "greet_en" (8 bytes) gives its first 5, "greet". The `<=`
    // drops a stem that is the suffix alone, which would give an empty name.
    if (stem.size() <= suffix.size() || !stem.ends_with(suffix)) continue;
    // The set merges a name held in two formats or in both folders.
    names.emplace(stem.substr(0, stem.size() - suffix.size()));
  }
}

}  // namespace

std::expected<std::string, CommandError> keep_take(const stdfs::path& root,
                                                   const TakeUpload& upload) {
  const std::optional<std::string> bytes = codec::base64_decode(upload.data);
  if (!bytes) {
    return std::unexpected(invalid_take_error(
        "data", "This take arrived damaged, so StorLoom did not keep it.", "not base64"));
  }
  const std::string_view locale = upload.locale;
  const std::string_view format = upload.format;
  std::string stem;
  // A name wins over `asset_key`, which is then not even checked. The locale enters the stem
  // before `check_take_upload` has seen it, so no path may be built from the stem above that call.
  if (upload.name) {
    if (!is_take_name(*upload.name)) {
      return std::unexpected(
          invalid_take_error("name", "StorLoom cannot keep a take under that name."));
    }
    stem = std::string(locale) + "/" + std::string(*upload.name);
  } else {
    stem = std::string(upload.asset_key);
    if (!is_flat_take_name(stem)) {
      return std::unexpected(
          invalid_take_error("assetKey", "StorLoom cannot keep a take for that line."));
    }
  }
  if (auto checked = check_take_upload(locale, format, *bytes); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Looks for the same stem under the other extensions. The upload's own format is skipped, so a
  // take already there in that format does not cause this refusal. A path that fails to resolve
  // counts as no take.
  for (std::string_view extension : kTakeExtensions) {
    if (extension == format) continue;
    auto other = paths::resolve_in_project(root, join_take(stem, locale, extension));
    if (other && status_readable(*other)) {
      return std::unexpected(
          invalid_take_error("format", "This line already has a take in " +
                                           std::string(format_display_name(extension)) +
                                           ", which a generated take never replaces."));
    }
  }
  const std::string path = join_take(stem, locale, format);
  auto target = paths::resolve_in_project(root, path);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto written = paths::write_project_file(root, *target, *bytes, false); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return path.substr(std::string_view("audio/").size());
}

std::vector<std::string> held_take_names(const stdfs::path& root, std::string_view locale) {
  std::set<std::string> names;
  // The locale becomes part of a folder name below, so it is checked before any path is made from
  // it.
  if (is_locale(locale)) {
    const std::string suffix = "_" + std::string(locale);
    for (const std::string& folder : {std::string("audio"), "audio/" + std::string(locale)}) {
      if (auto resolved = paths::resolve_in_project(root, folder)) {
        add_held_names(*resolved, suffix, names);
      }
    }
  }
  return {names.begin(), names.end()};
}

// Gathers the candidate paths first, then unlinks those that exist. An error ends the pass: takes
// already unlinked stay gone, and the caller gets the error instead of their paths.
std::expected<std::vector<std::string>, CommandError> remove_line_takes(
    const stdfs::path& root, std::string_view string_key, std::string_view locale,
    const std::optional<std::string>& asset, const std::optional<std::string>& name) {
  std::vector<std::string> candidates;
  auto add = [&](std::string candidate) {
    // Compares with the last candidate alone. A repeat further back stays in the list and does no
    // harm: the first pass over it unlinks the file, and the second finds no regular file and
    // skips it.
    if (candidates.empty() || candidates.back() != candidate) {
      candidates.push_back(std::move(candidate));
    }
  };
  if (is_locale(locale)) {
    if (asset) {
      if (auto path = take_path(*asset, locale)) add(std::move(*path));
    }
    if (name && is_take_name(*name)) {
      for (std::string_view extension : kTakeExtensions) {
        add(join_take(std::string(locale) + "/" + *name, locale, extension));
      }
    }
    if (auto key = asset_key_for_string(string_key); key && is_flat_take_name(*key)) {
      for (std::string_view extension : kTakeExtensions) add(join_take(*key, locale, extension));
    }
  }
  std::vector<std::string> removed;
  for (const std::string& candidate : candidates) {
    auto resolved = paths::resolve_in_project(root, candidate);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // Most candidates are guesses, one for each extension, so a missing file is the usual case and
    // not an error.
    if (!is_regular_following_links(*resolved)) continue;
    // The entry the take's name stands for goes, not what a link there leads to: a take that is a
    // link loses the link, and the file it names stays.
    const stdfs::path own = root / candidate;
    if (::unlink(own.c_str()) != 0) {
      return std::unexpected(CommandError::internal(
          kCouldNotRemove, std::error_code(errno, std::generic_category()).message()));
    }
    removed.push_back(candidate.substr(std::string_view("audio/").size()));
  }
  return removed;
}

std::expected<FoundTake, CommandError> find_and_resolve(const stdfs::path& root,
                                                        std::string_view string_key,
                                                        std::string_view locale,
                                                        const std::optional<std::string>& asset,
                                                        const std::optional<std::string>& name) {
  auto take = find_take(root, string_key, locale, view(asset), view(name));
  if (!take) return std::unexpected(std::move(take.error()));
  // `take->path` is read here, before `take` is moved into the result below; the two steps must
  // keep this order.
  auto resolved = paths::resolve_in_project(root, take->path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return FoundTake{std::move(*take), std::move(*resolved)};
}

}  // namespace storloom::audio::takes
