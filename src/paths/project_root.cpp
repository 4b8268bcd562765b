/*
 * Opens a folder as a project root, words the failures of doing so, and locates the studio
 * agreement file. open_root comes first, as the manifest check expects the canonical path it
 * answers. The error builders share one message, so a link met below the root reads to the user
 * like a root that would not open.
 */
#include "paths/project_root.h"

#include <sys/stat.h>

#include <string>

#include "fs/regular_file.h"
#include "paths/project_files.h"

namespace storloom::paths {

namespace stdfs = std::filesystem;

std::expected<stdfs::path, CommandError> open_root(const stdfs::path& folder) {
  std::error_code error;
  // canonical fails when the path does not exist, so a missing folder is answered here and never
  // reaches the folder test.
  stdfs::path root = stdfs::canonical(folder, error);
  if (error) return std::unexpected(root_open_error(error));
  if (!stdfs::is_directory(root, error)) {
    return std::unexpected(
        CommandError::invalid_without_issues("That is a file, not a project folder."));
  }
  return root;
}

std::expected<void, CommandError> refuse_linked_manifest(const stdfs::path& root) {
  struct stat status {};
  const stdfs::path manifest = root / kManifestPath;
  // lstat looks at the link itself, where stat would report the file it leads to. When lstat fails
  // the manifest passes, and the later read deals with its absence.
  if (::lstat(manifest.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    return std::unexpected(
        root_open_error(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
  }
  return {};
}

CommandError root_open_error(const std::error_code& error) {
  std::string message = "StorLoom could not open that project folder. ";
  message += root_error_text(error);
  return CommandError(ErrorKind::kNotFound, std::move(message))
      .with_detail("subject", {{"kind", "other"}, {"description", "project root"}});
}

CommandError below_root_error(const std::error_code& error) {
  // These two kinds mean that the project's own layout is unusable; others, such as a full disk,
  // stay plain input and output errors.
  if (error == std::errc::too_many_symbolic_link_levels || fs::is_not_regular(error)) {
    return root_open_error(error);
  }
  return CommandError::from_io(error);
}

std::string_view root_error_text(const std::error_code& error) {
  if (error == std::errc::no_such_file_or_directory) return "There is nothing at that path.";
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return "This computer will not let StorLoom read that folder.";
  }
  return "Check that the folder is still where it was.";
}

stdfs::path studio_state_path(const stdfs::path& root) { return root / studio_state_relative(); }

stdfs::path studio_state_relative() { return stdfs::path(".storloom") / "state" / "studio.json"; }

bool has_studio_state(const stdfs::path& root) {
  std::error_code error;
  // The error_code overload keeps a missing or unreadable file from throwing.
  return stdfs::is_regular_file(studio_state_path(root), error);
}

}  // namespace storloom::paths
