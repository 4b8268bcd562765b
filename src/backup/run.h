// One backup run's work on the files: the walk over the project, its fingerprint, and the copy of
// every file into the backup folder.
//
// The copy never leaves the backup folder: every lookup below it is resolved beneath it with no
// link followed (fs::FileOps::open_beneath), so a link planted there, on a file's way or at its
// name, fails that file and stays as it is. Every copy and the marker are written under
// "<name>.storloom-part" and renamed into place, so a process killed mid-run leaves at most one
// such file and never a half-written file under a project file's name. Nothing is ever deleted
// from the backup folder but the run's own part files.
//
// Takes no lock: the project is read while the window may be writing it. Any thread.
#pragma once

#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "paths/project_walks.h"

namespace storloom::backup {

inline constexpr const char* kPartSuffix = ".storloom-part";
inline constexpr const char* kConflictInfix = ".storloom-conflict-";

struct WalkedFile {
  std::string relative;
  std::filesystem::path absolute;
};

// The files a run copies, in listing order, a folder's contents where its entry comes. Links are
// neither followed nor listed; one log line names the names that are not UTF-8.
std::vector<WalkedFile> walk_project(const std::filesystem::path& root);

// Whole milliseconds since 1970, rounded down; 0 before 1970.
std::uint64_t epoch_millis(const timespec& time);
// The latest modification time among the walked files, in milliseconds; 0 for none.
std::uint64_t project_fingerprint(const std::filesystem::path& root);
// YYYYMMDD-HHMMSS in UTC; a time before 1970 counts as 1970-01-01 00:00:00.
std::string utc_stamp(std::int64_t seconds);

struct RunOutcome {
  // The folder could not be made, or its marker is not this project's or could not be written.
  bool whole_failed = false;
  std::size_t failed = 0;
  std::size_t kept_aside = 0;
  // `stop` was raised before every file was looked at.
  bool stopped = false;
};

// Copies the project at `root` into `folder` (made when missing) for the project `key`. `now`
// stamps the copies kept aside. Once `stop` (when given) is raised, the copy ends before its
// next file.
RunOutcome copy_project(const std::filesystem::path& root, const std::filesystem::path& folder,
                        const std::string& key, const timespec& now,
                        const std::atomic<bool>* stop = nullptr);

}  // namespace storloom::backup
