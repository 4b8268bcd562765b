/*
 * Reads, writes and removes project files, guarding writes with revision tokens taken from file
 * status. A read takes a token before and after the content and hands the earlier one to the
 * caller, who passes it back as `expected`. The guarded write compares it with the file's present
 * token, writes, and puts the new token in the receipt for the next write. The functions that take
 * a resolved path turn it into a link-free relative one before they touch the file.
 */
#include "paths/project_io.h"

#include <sys/stat.h>

#include <utility>

#include "fs/atomic_file.h"
#include "fs/beneath.h"
#include "fs/canonical_json.h"
#include "fs/clock.h"
#include "fs/file_ops.h"
#include "fs/regular_file.h"
#include "paths/safe_path.h"

namespace storloom::paths {
namespace {

CommandError not_in_project(std::string_view relative) {
  return CommandError(ErrorKind::kNotFound, "That is not in this project any more.")
      .with_detail("subject",
                   json::Value{{"description", std::string(relative)}, {"kind", "other"}});
}

CommandError not_understood(std::string_view relative, const std::string& error) {
  std::string message(relative);
  message += " is not in a form StorLoom understands: ";
  message += error;
  return CommandError(ErrorKind::kInvalid, std::move(message))
      .with_detail(
          "issues",
          json::Value::array({json::Value{{"detail", error}, {"path", std::string(relative)}}}));
}

// Asks the open descriptor, not the path, so the token belongs to the file being read even if
// another file is renamed over its path meanwhile.
std::expected<std::string, std::error_code> token_of(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(fs::last_error());
  return fs::revision_of_status(status);
}

struct Snapshot {
  std::string content;
  std::string revision;
};

std::expected<Snapshot, std::error_code> read_with_token(int fd) {
  Snapshot snapshot;
  // If the token is A before the first read and B after it, the file is read again; B on both
  // sides of the second read ends the loop.
  for (int attempt = 1;; ++attempt) {
    auto before = token_of(fd);
    if (!before) return std::unexpected(before.error());
    if (std::error_code error = fs::read_to_end(fd, snapshot.content)) {
      return std::unexpected(error);
    }
    auto after = token_of(fd);
    if (!after) return std::unexpected(after.error());
    // The token from before the read is never newer than what was read, so a save based on
    // it fails rather than overwriting a change nobody saw.
    snapshot.revision = std::move(*before);
    // The last attempt is answered even when the tokens differ, so a file that is written
    // constantly cannot hold the caller here for ever.
    if (snapshot.revision == *after || attempt == kJsonReadAttempts) return snapshot;
  }
}

}  // namespace

std::expected<JsonFile, CommandError> read_json(const std::filesystem::path& root,
                                                std::string_view relative) {
  auto path = resolve_in_project(root, relative);
  if (!path) return std::unexpected(std::move(path.error()));

  auto file = fs::open_regular(*path);
  if (!file) {
    // Only a missing file gets the "not-found" answer, which names the path as the caller wrote
    // it; other failures keep their own cause.
    if (file.error() == std::errc::no_such_file_or_directory) {
      return std::unexpected(not_in_project(relative));
    }
    return std::unexpected(CommandError::from_io(file.error()));
  }
  auto snapshot = read_with_token(file->fd.get());
  if (!snapshot) return std::unexpected(CommandError::from_io(snapshot.error()));

  auto value = json::parse_strict(snapshot->content);
  if (!value) return std::unexpected(not_understood(relative, value.error().text));
  return JsonFile{std::move(*value), std::move(snapshot->revision)};
}

std::expected<fs::SaveReceipt, CommandError> write_guarded(
    const std::filesystem::path& root, std::string_view relative, const json::Value& value,
    const std::optional<std::string>& expected, json::Value unit) {
  auto path = resolve_in_project(root, relative);
  if (!path) return std::unexpected(std::move(path.error()));

  // Any failure to read the status counts as absence: there is nothing to compare.
  struct stat status {};
  // Without `expected` the comparison is skipped and the write replaces whatever is there. With
  // it, the check must come before the write, since the write changes the status the token is made
  // from.
  if (::stat(path->c_str(), &status) == 0 && expected) {
    std::string found = fs::revision_of_status(status);
    if (*expected != found) return std::unexpected(fs::conflict(*expected, found));
  }

  // A coarse kernel clock can stamp the new file with the time of the one it replaced; with the
  // same size, or the old size again a write later, a stale token would match again.
  auto written = write_project_file(root, *path, fs::to_pretty_json(value), true);
  if (!written) return std::unexpected(std::move(written.error()));
  // The new token exists only once the file is in place, so it is read back from disk. A failure
  // here is answered as an error although the new content has already been written.
  auto revision = fs::revision_of(*path);
  if (!revision) return std::unexpected(std::move(revision.error()));

  fs::SaveReceipt receipt;
  receipt.revision = std::move(*revision);
  receipt.saved_at = fs::now_millis();
  receipt.units.push_back(std::move(unit));
  return receipt;
}

std::expected<void, CommandError> write_project_file(const std::filesystem::path& root,
                                                     const std::filesystem::path& resolved,
                                                     std::string_view content, bool rising) {
  // Worked out at the time of the write, not taken from the earlier resolution, because folders
  // may have been moved or replaced by links in between.
  auto relative = fs::link_free_relative(root, resolved);
  if (!relative) return std::unexpected(CommandError::from_io(relative.error()));
  return rising ? fs::write_rising_beneath(root, *relative, content)
                : fs::write_atomic_beneath(root, *relative, content);
}

std::expected<void, CommandError> write_project_file(const std::filesystem::path& root,
                                                     const std::filesystem::path& resolved,
                                                     std::string_view content,
                                                     fs::FolderFlushes& folders) {
  auto relative = fs::link_free_relative(root, resolved);
  if (!relative) return std::unexpected(CommandError::from_io(relative.error()));
  // Until the caller flushes `folders`, the folder entries of the files written this way are not
  // yet known to be on disk.
  return fs::write_rising_beneath(root, *relative, content, folders);
}

std::error_code remove_project_file(const std::filesystem::path& root,
                                    const std::filesystem::path& resolved) {
  auto relative = fs::link_free_relative(root, resolved);
  if (!relative) return relative.error();
  return fs::remove_file_beneath(root, *relative);
}

std::expected<bool, CommandError> remove_in_project(const std::filesystem::path& root,
                                                    std::string_view relative) {
  auto path = resolve_in_project(root, relative);
  if (!path) return std::unexpected(std::move(path.error()));
  // The path is resolved first, so a refused path comes back as an error and is not mistaken for a
  // file that was already gone.
  const std::error_code error = remove_project_file(root, *path);
  if (!error) return true;
  // Already gone counts as success, so removing the same file twice answers true and then false.
  if (error == std::errc::no_such_file_or_directory) return false;
  return std::unexpected(CommandError::from_io(error));
}

}  // namespace storloom::paths
