/*
 * Reads a screenplay for import, either one file or a package folder, into memory within given
 * limits. Both ways go through fs::open_regular and read_bounded, which tells a file over its
 * limit from one that cannot be read. read_package walks the folder with its own stack of relative
 * paths, passes over what it does not need, and gives up at the first file it has to refuse, so no
 * partial package is returned.
 */
#include "interchange/import.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "fs/regular_file.h"
#include "paths/project_walks.h"
#include "text/utf8.h"

namespace storloom::interchange {
namespace {

namespace stdfs = std::filesystem;

// Only A to Z change, so the bytes of other UTF-8 characters stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Reads an open regular file whole, at most `limit` bytes: one byte more is the size refusal.
std::expected<std::string, CommandError> read_bounded(const fs::RegularFile& file,
                                                      std::uint64_t limit) {
  std::string bytes;
  if (std::error_code error = fs::read_within(file, limit, bytes)) {
    return std::unexpected(error == std::errc::file_too_large ? import_too_large_error()
                                                              : import_read_error());
  }
  return bytes;
}

}  // namespace

CommandError import_read_error() {
  return CommandError(ErrorKind::kNotFound,
                      "StorLoom could not read that file. Check that it is still where it was.")
      .with_detail("subject",
                   json::Value{{"description", "a screenplay to import"}, {"kind", "other"}});
}

CommandError import_too_large_error() {
  return CommandError(ErrorKind::kInvalid, "That file is too large to import.")
      .with_detail("issues", json::Value::array({"the file is larger than an import reads"}));
}

std::string file_name_text(const stdfs::path& path) {
  return text::utf8_lossy(path.filename().native());
}

std::expected<std::string, CommandError> read_import_file(const stdfs::path& path,
                                                          std::uint64_t limit) {
  auto file = fs::open_regular(path);
  if (!file) return std::unexpected(import_read_error());
  return read_bounded(*file, limit);
}

std::expected<Package, CommandError> read_package(const stdfs::path& folder,
                                                  const ImportLimits& limits) {
  Package package{file_name_text(folder), {}};
  paths::UndecodableNames skipped;
  std::uint64_t total = 0;
  std::vector<std::string> folders{""};
  while (!folders.empty()) {
    const std::string prefix = std::move(folders.back());
    folders.pop_back();
    std::error_code error;
    stdfs::directory_iterator entries(prefix.empty() ? folder : folder / prefix, error);
    if (error) {
      skipped.log();
      return std::unexpected(import_read_error());
    }
    // A failed increment turns the iterator into the end one, so the loop stops as if done; the
    // test of `error` after it tells the two apart.
    for (; entries != stdfs::directory_iterator(); entries.increment(error)) {
      const std::string name = entries->path().filename().native();
      const std::string relative = prefix.empty() ? name : prefix + "/" + name;
      std::error_code entry_error;
      // A link is seen as a link, neither folder nor regular file, so the walk passes over it and
      // does not follow it out of the package or in circles.
      const stdfs::file_status status = entries->symlink_status(entry_error);
      if (entry_error) continue;
      const std::string lower = ascii_lower(relative);
      if (stdfs::is_directory(status)) {
        // The slash keeps a folder such as "filesystem" out, while "Files/Data" matches as
        // "files/data".
        const bool entered = lower == "files" || lower.starts_with("files/");
        if (entered && skipped.accept(relative)) folders.push_back(relative);
        continue;
      }
      if (!stdfs::is_regular_file(status)) continue;
      // Lower case serves only the matching; the path is kept as written. "Book.scrivx" and
      // "Files/Data/1/content.rtf" are taken, "Notes.rtf" at the top is not.
      const bool taken = (lower.find('/') == std::string::npos && lower.ends_with(".scrivx")) ||
                         (lower.starts_with("files/") && lower.ends_with(".rtf"));
      if (!taken || !skipped.accept(relative)) continue;
      struct stat file_status {};
      const std::uint64_t size = ::lstat(entries->path().c_str(), &file_status) == 0
                                     ? static_cast<std::uint64_t>(file_status.st_size)
                                     : std::numeric_limits<std::uint64_t>::max();
      // Each read is held to the room left, so total cannot pass package_bytes and the subtraction
      // cannot wrap. With 100 allowed and 70 read, a file of 31 is refused.
      const std::uint64_t room = limits.package_bytes - total;
      if (size > room || package.files.size() >= limits.package_files) {
        skipped.log();
        return std::unexpected(import_too_large_error());
      }
      auto file = fs::open_regular(entries->path());
      if (!file) {
        skipped.log();
        return std::unexpected(import_read_error());
      }
      // The limit is given again because the file may have grown since lstat.
      auto bytes = read_bounded(*file, room);
      if (!bytes) {
        skipped.log();
        return std::unexpected(std::move(bytes.error()));
      }
      total += bytes->size();
      package.files.push_back({relative, std::move(*bytes)});
    }
    if (error) {
      skipped.log();
      return std::unexpected(import_read_error());
    }
  }
  skipped.log();
  // Directory order is unspecified; sorting by path gives the same files the same order each time.
  std::ranges::stable_sort(package.files, {}, &PackageFile::path);
  return package;
}

}  // namespace storloom::interchange
