#include "paths/project_walks.h"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "fs/atomic_file.h"
#include "paths/safe_path.h"
#include "paths/text_forms.h"
#include "text/utf8.h"

namespace storloom::paths {
namespace {

enum class Kind { kFolder, kLink, kRegular, kOther };

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using OpenDir = std::unique_ptr<DIR, DirCloser>;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

Kind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::kFolder;
  if (S_ISLNK(mode)) return Kind::kLink;
  if (S_ISREG(mode)) return Kind::kRegular;
  return Kind::kOther;
}

// The entry's kind without following links: the directory entry's type, else a status read of
// the entry itself.
std::expected<Kind, std::error_code> kind_of(DIR* dir, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR:
      return Kind::kFolder;
    case DT_LNK:
      return Kind::kLink;
    case DT_REG:
      return Kind::kRegular;
    case DT_UNKNOWN:
      break;
    default:
      return Kind::kOther;
  }
  struct stat status {};
  if (fstatat(dirfd(dir), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(last_error());
  }
  return kind_of_mode(status.st_mode);
}

// Calls `visit(name, kind)` for every entry but "." and "..", in the order the system yields
// them. `visit` answers an error to end the walk.
template <class Visit>
std::expected<void, CommandError> read_folder(DIR* dir, Visit&& visit) {
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(CommandError::from_io(last_error()));
      return {};
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    auto kind = kind_of(dir, *entry);
    if (!kind) return std::unexpected(CommandError::from_io(kind.error()));
    if (auto done = visit(name, *kind); !done) return done;
  }
}

std::expected<void, CommandError> walk_project(const std::filesystem::path& root,
                                               const std::string& prefix,
                                               std::vector<std::string>& out,
                                               UndecodableNames& skipped) {
  const std::filesystem::path folder = prefix.empty() ? root : root / prefix;
  OpenDir dir(opendir(folder.c_str()));
  if (!dir) {
    // A root or subfolder that vanished counts as empty.
    if (errno == ENOENT) return {};
    return std::unexpected(CommandError::from_io(last_error()));
  }
  return read_folder(dir.get(),
                     [&](std::string_view name, Kind kind) -> std::expected<void, CommandError> {
                       if (name.starts_with('.') || fs::is_temporary_name(name)) return {};
                       if (prefix.empty() && name == "versions") return {};
                       if (kind == Kind::kLink || kind == Kind::kOther) return {};
                       std::string relative =
                           prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
                       if (!skipped.accept(relative)) return {};
                       if (kind == Kind::kFolder) return walk_project(root, relative, out, skipped);
                       out.push_back(std::move(relative));
                       return {};
                     });
}

std::expected<void, CommandError> walk_files(const std::filesystem::path& root,
                                             const std::filesystem::path& dir,
                                             std::vector<std::string>& out,
                                             UndecodableNames& skipped) {
  OpenDir handle(opendir(dir.c_str()));
  if (!handle) return std::unexpected(CommandError::from_io(last_error()));
  // An entry's relative path is the folder's and its name; the folder's is worked out once.
  const std::optional<std::string> base = project_relative(root, dir);
  return read_folder(
      handle.get(), [&](std::string_view name, Kind kind) -> std::expected<void, CommandError> {
        if (kind == Kind::kLink || kind == Kind::kOther) return {};
        if (!base) return {};
        std::string relative = *base;
        if (!relative.empty()) relative += '/';
        const std::size_t name_at = relative.size();
        relative += name;
        std::replace(relative.begin() + static_cast<std::ptrdiff_t>(name_at), relative.end(), '\\',
                     '/');
        if (relative == ".storloom/cache" || relative.starts_with(".storloom/cache/")) return {};
        if (kind == Kind::kRegular && fs::is_temporary_name(name)) return {};
        if (!skipped.accept(relative)) return {};
        if (kind == Kind::kFolder) return walk_files(root, dir / std::string(name), out, skipped);
        out.push_back(std::move(relative));
        return {};
      });
}

}  // namespace

std::expected<void, CommandError> collect_project_files(const std::filesystem::path& root,
                                                        const std::string& prefix,
                                                        std::vector<std::string>& out) {
  UndecodableNames skipped;
  auto done = walk_project(root, prefix, out, skipped);
  skipped.log();
  return done;
}

std::expected<std::vector<std::string>, CommandError> list_project_files(
    const std::filesystem::path& root) {
  std::vector<std::string> out;
  if (auto done = collect_project_files(root, "", out); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return out;
}

std::expected<void, CommandError> collect_files(const std::filesystem::path& root,
                                                const std::filesystem::path& dir,
                                                std::vector<std::string>& out) {
  UndecodableNames skipped;
  auto done = walk_files(root, dir, out, skipped);
  skipped.log();
  return done;
}

std::expected<std::vector<std::string>, CommandError> files_under(const std::filesystem::path& root,
                                                                  std::string_view folder) {
  auto resolved = resolve_in_project(root, folder);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Most often the folder does not exist yet; any failure to look at it reads as empty.
  std::error_code error;
  auto looked = std::filesystem::status(*resolved, error);
  if (error || looked.type() == std::filesystem::file_type::not_found)
    return std::vector<std::string>{};
  std::vector<std::string> out;
  if (auto done = collect_files(root, *resolved, out); !done) {
    return std::unexpected(std::move(done.error()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> project_relative(const std::filesystem::path& root,
                                            const std::filesystem::path& path) {
  auto next_part = [](auto& it, const auto& end) {
    while (it != end && it->empty()) ++it;
  };
  auto r = root.begin();
  auto p = path.begin();
  for (;;) {
    next_part(r, root.end());
    next_part(p, path.end());
    if (r == root.end()) break;
    if (p == path.end() || *r != *p) return std::nullopt;
    ++r;
    ++p;
  }
  std::string rest;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!rest.empty()) rest += '/';
    rest += p->native();
  }
  std::replace(rest.begin(), rest.end(), '\\', '/');
  return rest;
}

bool UndecodableNames::accept(std::string_view path) {
  if (text::is_valid_utf8(path)) return true;
  paths_.push_back(utf8_lossy(path));
  return false;
}

void UndecodableNames::log() const {
  if (paths_.empty()) return;
  std::string list;
  for (const std::string& path : paths_) {
    if (!list.empty()) list += ", ";
    list += path;
  }
  spdlog::warn("storloom: left out {} that {} not UTF-8: {}",
               paths_.size() == 1 ? "one name" : std::to_string(paths_.size()) + " names",
               paths_.size() == 1 ? "is" : "are", list);
}

}  // namespace storloom::paths
