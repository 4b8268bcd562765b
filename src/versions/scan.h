// The scan of the current project: the oid of every project file, hashing only files that
// changed since the last scan.
//
// The scan cache (.storloom/cache/versions-scan.json, path -> {revision, oid}) is trusted for a
// file only when its revision token is the cached one and its modification time is older than
// the cache file's own. Each scan stamps the cache it writes with the moment it began (the
// kernel's coarse clock, which stamps files, read before the listing): a file written within
// the tick a scan began in, or later, shares or passes that stamp and is hashed again, so a
// same-size rewrite in one tick is never hidden behind an old oid.
//
// Used by status, publish and the studio link; no lock is taken. Concurrent scans each write a
// whole cache (the last rename wins); a lost rewrite only costs hashing again. Files are read
// through fs::open_regular and hashed as they stream, so memory does not grow with file size.
#pragma once

#include <expected>
#include <filesystem>

#include "error/command_error.h"
#include "versions/records.h"

namespace storloom::versions {

// Every project file (paths::list_project_files) -> the oid of its bytes. A file that cannot be
// looked at or read fails the whole scan, and then the cache is left as it was.
std::expected<VersionState, CommandError> scan_project(const std::filesystem::path& root);

// The scan cache's path below the project root; the cache is written beneath the root without
// following a link (fs::write_atomic_beneath), at scan_cache_relative().
std::filesystem::path scan_cache_path(const std::filesystem::path& root);
std::filesystem::path scan_cache_relative();

}  // namespace storloom::versions
