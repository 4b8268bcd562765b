/*
 * Lists the files below a folder by one recursive, depth-first walk that a WalkRule steers, and
 * turns absolute paths into project-relative ones. Both list_project_files and files_under
 * (through collect_files) end in walk_folder, which makes one Walk per call. Every level of the
 * recursion opens its own directory stream, while the rule, the output vector and the noted
 * undecodable names are shared by all levels. A failure passes up unchanged through the levels,
 * and the two functions that own their vector then drop what it holds.
 */
#include "paths/project_walks.h"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <system_error>

#include "fs/atomic_file.h"
#include "fs/beneath.h"
#include "fs/folders.h"
#include "paths/safe_path.h"
#include "text/utf8.h"

namespace storloom::paths {
namespace {

enum class Kind { kFolder, kLink, kRegular, kOther };

// Has to run straight after the failed call, before another library call can overwrite errno.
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
  // Without AT_SYMLINK_NOFOLLOW a link to a folder would come back as kFolder and be walked.
  if (fstatat(dirfd(dir), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(last_error());
  }
  return kind_of_mode(status.st_mode);
}

// Whether `relative` is one of `paths` or lies below one.
bool within(std::string_view relative, std::span<const std::string_view> paths) {
  for (std::string_view path : paths) {
    // With the path "versions", "versions" matches by size and "versions/a" by the '/' at index 8,
    // while "versions2" does not match. The size test comes first so that the index stays in
    // range.
    if (relative.starts_with(path) &&
        (relative.size() == path.size() || relative[path.size()] == '/')) {
      return true;
    }
  }
  return false;
}

bool hidden_or_temporary(std::string_view name) {
  return name.starts_with('.') || fs::is_temporary_name(name);
}

// The rules below hold a span over these arrays, not a copy, so the arrays must live as long as
// the rules.
constexpr std::array<std::string_view, 1> kVersionsStore = {"versions"};
constexpr std::array<std::string_view, 1> kCache = {".storloom/cache"};

// list_project_files: no hidden names, no temporaries, not the versions store.
constexpr WalkRule kProjectFiles{.paths = kVersionsStore, .skips_name = hidden_or_temporary};
// files_under: everything but the cache and temporary files, names read as the window reads them.
constexpr WalkRule kFilesUnder{.paths = kCache,
                               .skips_name = fs::is_temporary_name,
                               .files_only = true,
                               .backslash_as_slash = true};

bool is_gone(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

// A listing of the folder, opened through fs::file_ops().
std::expected<fs::OpenDir, std::error_code> open_listing(const std::filesystem::path& folder) {
  auto opened = fs::open_root_folder(folder);
  if (!opened) return std::unexpected(opened.error());
  fs::OpenDir listing(::fdopendir(opened->get()));
  // A failed fdopendir has not taken the descriptor, so `opened` still owns it on this return.
  if (!listing) return std::unexpected(last_error());
  // closedir closes the descriptor now.
  (void)opened->release();
  return listing;
}

// One walk by one rule: reads a folder and, where their entries come, the folders below it.
class Walk {
 public:
  explicit Walk(const WalkRule& rule) : rule_(rule) {}

  std::expected<void, CommandError> read(const std::filesystem::path& folder,
                                         const std::string& relative,
                                         std::vector<std::string>& out) {
    auto listing = open_listing(folder);
    if (!listing) {
      // Success here lets the parent level go on with its next entry. A start folder that is gone
      // therefore gives an empty list, even under kFails.
      if (rule_.unreadable == WalkRule::Unreadable::kLeftOut || is_gone(listing.error())) return {};
      return std::unexpected(CommandError::from_io(listing.error()));
    }
    // Stays open while the folders below are read, so a walk holds one stream per level of depth.
    const fs::OpenDir dir = std::move(*listing);
    for (;;) {
      // readdir answers null both at the end and on failure, and only a failure sets errno. It is
      // cleared on each turn because the calls made for the previous entry may have left a value
      // in it.
      errno = 0;
      const dirent* entry = readdir(dir.get());
      if (entry == nullptr) {
        if (errno == 0 || rule_.unreadable == WalkRule::Unreadable::kLeftOut) return {};
        return std::unexpected(CommandError::from_io(last_error()));
      }
      std::string_view name(entry->d_name);
      // Following these would walk the same folder, or its parent, over and over.
      if (name == "." || name == "..") continue;
      auto kind = kind_of(dir.get(), *entry);
      if (!kind) {
        if (rule_.unreadable == WalkRule::Unreadable::kLeftOut || is_gone(kind.error())) continue;
        return std::unexpected(CommandError::from_io(kind.error()));
      }
      if (*kind == Kind::kLink || *kind == Kind::kOther) continue;
      if (rule_.skips_name != nullptr && (!rule_.files_only || *kind == Kind::kRegular) &&
          rule_.skips_name(name)) {
        continue;
      }
      std::string entry_relative = relative;
      if (!entry_relative.empty()) entry_relative += '/';
      // Only the new name is rewritten; `relative` stays as the caller gave it. For "a" and the
      // name "b\c", name_at is 2 and the result is "a/b/c".
      const std::size_t name_at = entry_relative.size();
      entry_relative += name;
      if (rule_.backslash_as_slash) {
        std::replace(entry_relative.begin() + static_cast<std::ptrdiff_t>(name_at),
                     entry_relative.end(), '\\', '/');
      }
      // The rule's paths are tested first, so an undecodable name below one of them is not logged.
      // A refused folder is noted once, since its entries are never read.
      if (within(entry_relative, rule_.paths) || !undecodable_.accept(entry_relative)) continue;
      if (*kind == Kind::kRegular) {
        out.push_back(std::move(entry_relative));
        continue;
      }
      // Opened by the name on disk: entry_relative may have had backslashes rewritten and then no
      // longer names the folder.
      auto walked = read(folder / std::string(name), entry_relative, out);
      if (!walked) return walked;
    }
  }

  void log() const { undecodable_.log(); }

 private:
  const WalkRule& rule_;
  UndecodableNames undecodable_;
};

}  // namespace

// `out` is not cleared first, and after a failure it keeps the paths appended so far.
std::expected<void, CommandError> walk_folder(const std::filesystem::path& folder,
                                              const std::string& relative, const WalkRule& rule,
                                              std::vector<std::string>& out) {
  Walk walk(rule);
  auto done = walk.read(folder, relative, out);
  walk.log();
  return done;
}

std::expected<std::vector<std::string>, CommandError> list_project_files(
    const std::filesystem::path& root) {
  std::vector<std::string> out;
  if (auto done = walk_folder(root, "", kProjectFiles, out); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return out;
}

std::expected<void, CommandError> collect_files(const std::filesystem::path& root,
                                                const std::filesystem::path& dir,
                                                std::vector<std::string>& out) {
  const std::optional<std::string> relative = project_relative(root, dir);
  if (!relative) return {};
  // Passing the folder's own relative path keeps the rule's paths project-relative wherever the
  // walk starts: from ".storloom", the entry "cache" becomes ".storloom/cache" and is left out.
  return walk_folder(dir, *relative, kFilesUnder, out);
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

// Compares the text of the paths only; links and ".." are not resolved. With root "/p/root",
// "/p/root/a/b" gives "a/b" and "/p/root-old" gives none.
std::optional<std::string> project_relative(const std::filesystem::path& root,
                                            const std::filesystem::path& path) {
  // A trailing separator shows up as an empty last component; unskipped, the root "/p/root/" would
  // not match "/p/root/a".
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
  // A component "b\c" comes out as "b/c", the same form files_under lists.
  std::replace(rest.begin(), rest.end(), '\\', '/');
  return rest;
}

bool UndecodableNames::accept(std::string_view path) {
  if (text::is_valid_utf8(path)) return true;
  // Kept as a lossy copy, fit for the log but no longer usable to open the file.
  paths_.push_back(text::utf8_lossy(path));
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
