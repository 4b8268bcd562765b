#include "paths/scene_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "fs/atomic_file.h"
#include "fs/beneath.h"
#include "fs/canonical_json.h"
#include "fs/clock.h"
#include "fs/file_ops.h"
#include "paths/project_io.h"
#include "paths/project_walks.h"
#include "paths/safe_path.h"

namespace storloom::paths {
namespace {

namespace stdfs = std::filesystem;

CommandError folder_gone(std::string_view folder) {
  return CommandError(ErrorKind::kNotFound, "That is not in this project any more.")
      .with_detail("subject", json::Value{{"description", std::string(folder)}, {"kind", "other"}});
}

// The names of the entries of the open folder `dir` that are regular files by their own type
// (symbolic links and folders are not), as raw bytes. An entry gone by the time its type is read
// (a writer's temporary renamed into place, a file a write swept away) is left out, as a listing
// made a moment later leaves it out. A failure of the listing or of one entry is the answer.
std::expected<std::vector<std::string>, std::error_code> regular_file_names(int dir) {
  auto names = fs::names_in_folder(dir);
  if (!names) return std::unexpected(names.error());
  std::vector<std::string> regular;
  for (std::string& name : *names) {
    struct stat status {};
    if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(fs::last_error());
    }
    if (S_ISREG(status.st_mode)) regular.push_back(std::move(name));
  }
  return regular;
}

// The folder at `resolved` (a path resolve_in_project answered below `root`), opened below the
// root without following a link (fs/beneath.h).
std::expected<fs::Descriptor, std::error_code> open_scene_folder(const stdfs::path& root,
                                                                 const stdfs::path& resolved) {
  auto relative = fs::link_free_relative(root, resolved);
  if (!relative) return std::unexpected(relative.error());
  return fs::open_folder_below_root(root, *relative, false);
}

std::string join_relative(std::string_view folder, std::string_view name) {
  std::string path(folder);
  path += '/';
  path += name;
  return path;
}

}  // namespace

json::Value DirFile::serialize() const {
  return json::Value{{"relative", relative}, {"value", value}};
}

namespace {

// The folder's ".json" regular files as project-relative paths in byte order; names that are not
// UTF-8 are left out and, when `log` is set, logged.
std::expected<std::vector<std::string>, CommandError> json_files(const stdfs::path& root,
                                                                 const stdfs::path& resolved,
                                                                 std::string_view folder,
                                                                 bool log) {
  auto failed = [&](const std::error_code& error) {
    return std::unexpected(error == std::errc::no_such_file_or_directory
                               ? folder_gone(folder)
                               : CommandError::from_io(error));
  };
  auto opened = open_scene_folder(root, resolved);
  if (!opened) return failed(opened.error());
  auto names = regular_file_names(opened->get());
  if (!names) return failed(names.error());
  // A name that is not UTF-8 cannot be named to the window: the scene is read without it.
  std::vector<std::string> kept;
  UndecodableNames skipped;
  for (const std::string& name : *names) {
    if (!name.ends_with(".json")) continue;
    std::string relative = join_relative(folder, name);
    if (skipped.accept(relative)) kept.push_back(std::move(relative));
  }
  if (log) skipped.log();
  std::sort(kept.begin(), kept.end());
  return kept;
}

// "<file name>=<token>" for each (sorted) path, joined with ",".
std::string revision_text(const std::vector<std::pair<std::string, std::string>>& tokens) {
  std::string revision;
  for (const auto& [relative, token] : tokens) {
    if (!revision.empty()) revision += ',';
    const std::size_t slash = relative.rfind('/');
    revision += slash == std::string::npos ? relative : relative.substr(slash + 1);
    revision += '=';
    revision += token;
  }
  return revision;
}

// One pass over the folder: each file's content with the token of what was read (from the open
// file, not its path), so the revision never names a file newer than its content. A file listed
// but gone when opened was removed by a write meanwhile and is left out, as a listing made after
// that write leaves it out.
std::expected<SceneFolder, CommandError> read_pass(const stdfs::path& root,
                                                   const stdfs::path& resolved,
                                                   std::string_view folder, bool log) {
  auto relatives = json_files(root, resolved, folder, log);
  if (!relatives) return std::unexpected(std::move(relatives.error()));
  SceneFolder scene;
  std::vector<std::pair<std::string, std::string>> tokens;
  for (std::string& relative : *relatives) {
    auto file = read_json(root, relative);
    if (!file) {
      if (file.error().kind() == ErrorKind::kNotFound) continue;
      return std::unexpected(std::move(file.error()));
    }
    tokens.emplace_back(relative, std::move(file->revision));
    scene.files.push_back(DirFile{std::move(relative), std::move(file->value)});
  }
  scene.revision = revision_text(tokens);
  return scene;
}

}  // namespace

namespace {

// read_scene_folder of the folder `resolved`, where `folder` resolves.
std::expected<SceneFolder, CommandError> read_resolved(const stdfs::path& root,
                                                       const stdfs::path& resolved,
                                                       std::string_view folder) {
  // Readers do not take the write lock, so a save can land while the files are read one by one.
  // A pass is one state of the folder when, once every file was read, the folder still lists
  // the same files with the same tokens: tokens never come back, so no file changed between its
  // read and that check. Otherwise the folder is read again; the last pass is answered as it is,
  // and a save against its revision fails as a conflict unless the folder is still as read.
  for (int pass = 1;; ++pass) {
    auto scene = read_pass(root, resolved, folder, pass == 1);
    if (!scene || pass == kSceneReadPasses) return scene;
    auto relatives = json_files(root, resolved, folder, false);
    if (!relatives) return std::unexpected(std::move(relatives.error()));
    auto now = folder_revision(root, std::move(*relatives));
    if (now && *now == scene->revision) return scene;
  }
}

}  // namespace

std::expected<SceneFolder, CommandError> read_scene_folder(const stdfs::path& root,
                                                           std::string_view folder) {
  auto resolved = resolve_in_project(root, folder);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return read_resolved(root, *resolved, folder);
}

std::expected<SceneWrite, CommandError> write_scene_folder(
    const stdfs::path& root, std::string_view folder, const std::vector<DirFile>& files,
    const std::optional<std::string>& expected, std::vector<json::Value> units) {
  auto resolved = resolve_in_project(root, folder);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return write_scene_folder(root, folder, *resolved, files, expected, std::move(units));
}

std::expected<SceneWrite, CommandError> write_scene_folder(
    const stdfs::path& root, std::string_view folder, const stdfs::path& resolved,
    const std::vector<DirFile>& files, const std::optional<std::string>& expected,
    std::vector<json::Value> units) {
  std::error_code error;
  if (expected && stdfs::exists(resolved, error)) {
    auto current = read_resolved(root, resolved, folder);
    if (!current) return std::unexpected(std::move(current.error()));
    if (current->revision != *expected) {
      return std::unexpected(fs::conflict(*expected, current->revision));
    }
  }

  // Made beneath the root, never through a link (fs/beneath.h), as its files are written.
  auto place = fs::link_free_relative(root, resolved);
  error = place ? fs::make_folder_beneath(root, *place) : place.error();
  if (error) return std::unexpected(CommandError::from_io(error));

  // Each written file by its project-relative path, with the place it resolved to.
  std::vector<std::pair<std::string, stdfs::path>> recorded;
  for (const DirFile& file : files) {
    auto path = resolve_in_project(root, file.relative);
    if (!path) return std::unexpected(std::move(path.error()));
    auto written = write_project_file(root, *path, fs::to_pretty_json(file.value), true);
    if (!written) return std::unexpected(std::move(written.error()));
    recorded.emplace_back(file.relative, std::move(*path));
  }

  // The sweep lists and removes through the same folder opened again beneath the root, so a link
  // put on its way since the writes is refused (ELOOP) and never followed.
  auto held = fs::open_folder_below_root(root, *place, false);
  if (!held) return std::unexpected(CommandError::from_io(held.error()));
  auto names = regular_file_names(held->get());
  if (!names) return std::unexpected(CommandError::from_io(names.error()));
  for (const std::string& name : *names) {
    const std::string relative = join_relative(folder, name);
    if (std::none_of(recorded.begin(), recorded.end(),
                     [&](const auto& file) { return file.first == relative; })) {
      (void)fs::file_ops().remove_at(held->get(), name);
    }
  }

  // A file named twice was written twice but is one file of the folder, as a later read sees it.
  SceneWrite write;
  for (const auto& [relative, path] : recorded) {
    if (write.tokens.contains(relative)) continue;
    auto token = fs::revision_of(path);
    if (!token) return std::unexpected(std::move(token.error()));
    write.tokens.emplace(relative, std::move(*token));
  }
  write.receipt.revision = revision_text({write.tokens.begin(), write.tokens.end()});
  write.receipt.saved_at = fs::now_millis();
  write.receipt.units = std::move(units);
  return write;
}

std::expected<std::string, CommandError> folder_revision(const stdfs::path& root,
                                                         std::vector<std::string> relatives) {
  std::sort(relatives.begin(), relatives.end());
  std::vector<std::pair<std::string, std::string>> tokens;
  for (std::string& relative : relatives) {
    auto path = resolve_in_project(root, relative);
    if (!path) return std::unexpected(std::move(path.error()));
    auto token = fs::revision_of(*path);
    if (!token) return std::unexpected(std::move(token.error()));
    tokens.emplace_back(std::move(relative), std::move(*token));
  }
  return revision_text(tokens);
}

}  // namespace storloom::paths
