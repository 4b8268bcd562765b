#include "fs/set_aside.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "fs/beneath.h"
#include "fs/file_ops.h"

namespace storloom::fs {
namespace {

constexpr const char* kSuffix = ".damaged";

enum class Kind { kMissing, kLink, kFile, kOther };

// What the entry `name` of `dir` is, not followed. An entry that cannot be looked at is taken
// for a file: it is left where it is, and the open that follows meets it.
Kind kind_of(int dir, const std::string& name) {
  struct stat status {};
  if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Kind::kMissing : Kind::kFile;
  }
  if (S_ISLNK(status.st_mode)) return Kind::kLink;
  return S_ISREG(status.st_mode) ? Kind::kFile : Kind::kOther;
}

// The first of `name` followed by ".damaged", ".damaged-2" … ".damaged-99" that nothing in `dir`
// has; empty when every one is taken.
std::string free_aside_name(int dir, const std::string& name) {
  for (int number = 1; number < 100; ++number) {
    std::string candidate = name + kSuffix;
    if (number > 1) candidate += "-" + std::to_string(number);
    if (kind_of(dir, candidate) == Kind::kMissing) return candidate;
  }
  return {};
}

}  // namespace

std::error_code set_aside(int dir, const std::string& name) {
  const std::error_code error = file_ops().rename_at(dir, name, name + kSuffix);
  return error == std::errc::no_such_file_or_directory ? std::error_code() : error;
}

std::expected<void, CommandError> set_aside_non_files(const std::filesystem::path& root,
                                                      const std::filesystem::path& relative,
                                                      const std::vector<std::string>& names) {
  auto folder = open_folder_below_root(root, relative, false);
  if (!folder || names.empty()) return {};
  const bool database_gone = kind_of(folder->get(), names.front()) == Kind::kOther;
  for (const std::string& name : names) {
    const Kind kind = kind_of(folder->get(), name);
    if (kind == Kind::kMissing || kind == Kind::kLink) continue;
    if (kind == Kind::kFile && !database_gone) continue;
    const std::string aside = free_aside_name(folder->get(), name);
    std::error_code error = std::make_error_code(std::errc::file_exists);
    if (!aside.empty()) error = file_ops().rename_at(folder->get(), name, aside);
    if (error) return std::unexpected(set_aside_error(relative / name, error));
    spdlog::warn("storloom: {} is in the way of a database's files; it is set aside as {}",
                 (root / relative / name).string(), aside);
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
