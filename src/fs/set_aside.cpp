#include "fs/set_aside.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "fs/beneath.h"
#include "fs/file_ops.h"

namespace storloom::fs {
namespace {

constexpr const char* kSuffix = ".damaged";

// kOther is everything else a database cannot be opened as, reached by name: a pipe, a socket or a
// device.
enum class Kind { kMissing, kFile, kFolder, kLink, kOther };

// What the entry `name` of `dir` is, not followed. An entry that cannot be looked at is taken
// for a file: it is left where it is, and the open that follows meets it.
Kind kind_of(int dir, const std::string& name) {
  struct stat status {};
  if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Kind::kMissing : Kind::kFile;
  }
  if (S_ISREG(status.st_mode)) return Kind::kFile;
  if (S_ISDIR(status.st_mode)) return Kind::kFolder;
  return S_ISLNK(status.st_mode) ? Kind::kLink : Kind::kOther;
}

// The refusal of a link under a name that must hold the file itself.
CommandError linked_file_error(const std::filesystem::path& shown) {
  return CommandError::internal(
      "StorLoom could not open \u201c" + shown.string() +
          "\u201d, which is a link. Put the file itself there in place of the link, then open "
          "the project again.",
      std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
}

}  // namespace

std::expected<std::string, std::error_code> set_aside(int dir, const std::string& name,
                                                      Earlier earlier) {
  const Kind moved = kind_of(dir, name);
  if (moved == Kind::kMissing) return std::string();
  for (int number = 1; number < 100; ++number) {
    std::string aside = name + kSuffix;
    if (number > 1) aside += "-" + std::to_string(number);
    // A folder is never renamed over: an earlier one is kept, even empty, and a folder moved
    // takes only a free name (a rename cannot put it over anything else).
    const Kind there = kind_of(dir, aside);
    const bool replaced =
        earlier == Earlier::kReplaced && there != Kind::kFolder && moved != Kind::kFolder;
    if (there != Kind::kMissing && !replaced) continue;
    const std::error_code error = file_ops().rename_at(dir, name, aside);
    if (error == std::errc::no_such_file_or_directory) return std::string();
    if (error) return std::unexpected(error);
    return aside;
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::expected<void, CommandError> set_aside_non_files(const std::filesystem::path& root,
                                                      const std::filesystem::path& relative,
                                                      const std::vector<std::string>& names,
                                                      Earlier earlier,
                                                      const std::vector<std::string>& no_links) {
  auto folder = open_folder_below_root(root, relative, false);
  if (!folder || names.empty()) return {};
  for (const std::string& name : no_links) {
    if (kind_of(folder->get(), name) == Kind::kLink) {
      return std::unexpected(linked_file_error(relative / name));
    }
  }
  const Kind file = kind_of(folder->get(), names.front());
  const bool database_gone = file != Kind::kMissing && file != Kind::kFile;
  for (const std::string& name : names) {
    const Kind kind = kind_of(folder->get(), name);
    if (kind == Kind::kMissing || (kind == Kind::kFile && !database_gone)) continue;
    auto aside = set_aside(folder->get(), name, earlier);
    if (!aside) return std::unexpected(set_aside_error(relative / name, aside.error()));
    if (aside->empty()) continue;
    spdlog::warn("storloom: {} is in the way of a database's files; it is set aside as {}",
                 (root / relative / name).string(), *aside);
  }
  return {};
}

CommandError set_aside_error(const std::filesystem::path& shown, const std::error_code& error) {
  return CommandError::internal("StorLoom could not set aside \u201c" + shown.string() +
                                    "\u201d, which is in its way. Move it out of the project "
                                    "folder, then open the project again.",
                                error.message());
}

}  // namespace storloom::fs
