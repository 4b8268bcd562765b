#include "versions/scan.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "crypto/sha256.h"
#include "fs/atomic_file.h"
#include "fs/beneath.h"
#include "fs/file_ops.h"
#include "fs/regular_file.h"
#include "fs/revision.h"
#include "paths/cache_folder.h"
#include "paths/project_walks.h"

namespace storloom::versions {
namespace {

namespace stdfs = std::filesystem;

struct Cache {
  std::map<std::string, Seen> entries;
  // The moment the scan that wrote it began (the cache file's modification time).
  timespec begun{};
};

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The previous scan's cache; empty when it cannot be read or parsed.
Cache read_cache(const stdfs::path& file) {
  auto opened = fs::open_regular(file);
  if (!opened) return {};
  std::string text;
  if (fs::read_to_end(opened->fd.get(), text)) return {};
  auto entries = parse_scan_cache(text);
  if (!entries) return {};
  return {std::move(*entries), opened->status.st_mtim};
}

}  // namespace

stdfs::path scan_cache_path(const stdfs::path& root) { return root / scan_cache_relative(); }

stdfs::path scan_cache_relative() { return paths::cache_dir_relative() / "versions-scan.json"; }

std::expected<VersionState, CommandError> scan_project(const stdfs::path& root) {
  timespec begun{};
  clock_gettime(CLOCK_REALTIME_COARSE, &begun);
  auto listed = paths::list_project_files(root);
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto folder = fs::open_root_folder(root);
  if (!folder) return std::unexpected(CommandError::from_io(folder.error()));
  const Cache cache = read_cache(scan_cache_path(root));

  // In path order: the cache is walked alongside, and both maps grow at their end.
  std::sort(listed->begin(), listed->end());
  VersionState state;
  std::map<std::string, Seen> seen;
  bool all_cached = true;
  auto cached = cache.entries.begin();
  for (std::string& relative : *listed) {
    struct stat status {};
    if (::fstatat(folder->get(), relative.c_str(), &status, 0) != 0) {
      return std::unexpected(CommandError::from_io(fs::last_error()));
    }
    std::string revision = fs::revision_of_status(status);
    std::string oid;
    while (cached != cache.entries.end() && cached->first < relative) ++cached;
    if (cached != cache.entries.end() && cached->first == relative &&
        cached->second.revision == revision && earlier(status.st_mtim, cache.begun)) {
      oid = cached->second.oid;
    } else {
      all_cached = false;
      auto hashed = crypto::sha256_file_hex(root / relative);
      if (!hashed) return std::unexpected(std::move(hashed.error()));
      oid = std::move(*hashed);
    }
    state.emplace_hint(state.end(), relative, oid);
    seen.emplace_hint(seen.end(), std::move(relative), Seen{std::move(revision), std::move(oid)});
  }

  // A scan that found the cache right about every file, and nothing more in it, leaves it as it
  // is: its time still predates every file, and a rewrite would only cost a flush.
  if (all_cached && seen.size() == cache.entries.size()) return state;
  if (auto folder = paths::ensure_cache_dir(root)) {
    (void)fs::write_atomic_beneath(root, scan_cache_relative(), scan_cache_text(seen), begun);
  }
  return state;
}

}  // namespace storloom::versions
