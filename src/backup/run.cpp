/*
 * Copies a project's files one way into a backup folder and reports how many failed or were set
 * aside. A run makes and opens the folder, settles the marker, then walks the project and handles
 * one file at a time relative to the open folder. For each file, size, time and, if needed,
 * content decide whether it is left alone, replaced or first moved aside. New content goes through
 * a part file and a rename. A failure on one file is counted and the run goes on; a folder or
 * marker failure ends it.
 */
#include "backup/run.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <system_error>

#include "backup/drives.h"
#include "fs/atomic_file.h"
#include "fs/beneath.h"
#include "fs/clock.h"
#include "fs/copy_file.h"
#include "fs/file_ops.h"
#include "fs/regular_file.h"

namespace storloom::backup {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kCompareChunk = 65'536;

// Besides temporary and lock files, this leaves out the names a run itself creates in the backup
// folder. A project file with such a name could otherwise collide with the marker, a part file or
// a copy kept aside.
bool skipped_name(std::string_view name) {
  return name == kMarkerName || name == ".DS_Store" || name.ends_with(".lock") ||
         name.ends_with(".tmp") || name.ends_with(kPartSuffix) || fs::is_temporary_name(name) ||
         name.find(kConflictInfix) != std::string_view::npos || name.starts_with("~$");
}

constexpr std::array<std::string_view, 2> kSkippedFolders = {".storloom/cache", ".storloom/state"};

// The files a run copies: everything but the index, the project's state, the names above and what
// cannot be read.
constexpr paths::WalkRule kBackupWalk{.paths = kSkippedFolders,
                                      .skips_name = skipped_name,
                                      .unreadable = paths::WalkRule::Unreadable::kLeftOut};

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A status of `name` in `dir`, links not followed; none when it cannot be read.
std::optional<struct stat> status_at(int dir, const std::string& name) {
  struct stat status {};
  if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return status;
}

// Fills `buffer` as far as the file allows from `offset`, repeating interrupted reads.
std::expected<std::size_t, std::error_code> fill(int fd, char* buffer, off_t offset) {
  fs::FileOps& ops = fs::file_ops();
  std::size_t got = 0;
  while (got < kCompareChunk) {
    auto n = ops.read_at(fd, buffer + got, kCompareChunk - got, offset + static_cast<off_t>(got));
    if (!n) {
      if (n.error() == std::errc::interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// Whether the two open files hold the same bytes; none when a read fails.
std::optional<bool> same_bytes(int a, int b) {
  std::vector<char> left(kCompareChunk), right(kCompareChunk);
  for (off_t offset = 0;; offset += static_cast<off_t>(kCompareChunk)) {
    auto l = fill(a, left.data(), offset);
    auto r = fill(b, right.data(), offset);
    if (!l || !r) return std::nullopt;
    // The lengths are compared first, so memcmp looks only at bytes that both reads filled.
    if (*l != *r || std::memcmp(left.data(), right.data(), *l) != 0) return false;
    // A file of exactly 65,536 bytes fills the first round, so a second round reads zero bytes
    // from both sides and ends the loop here.
    if (*l < kCompareChunk) return true;
  }
}

// Writes `name` in `dir` through "<name>.storloom-part" and a rename. The part is made afresh:
// a regular file left there is removed first, anything else (a link) fails the write.
// `copy_mode`: the part gets exactly these permission bits; otherwise 0666 under the process's
// file-creation mask.
std::error_code write_through_part(int dir, const std::string& name,
                                   std::optional<mode_t> copy_mode,
                                   const std::function<std::error_code(int fd)>& fill_part,
                                   const timespec* modified) {
  fs::FileOps& ops = fs::file_ops();
  const std::string part = name + kPartSuffix;
  if (auto left = status_at(dir, part)) {
    if (!S_ISREG(left->st_mode))
      return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (auto error = ops.remove_at(dir, part)) return error;
  }
  const mode_t mode = copy_mode ? (*copy_mode & 07777) : 0666;
  // O_EXCL makes the open fail if something takes the part's name after the check above, instead
  // of writing into it.
  auto opened = ops.open_beneath(dir, part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!opened) return opened.error();
  std::error_code error;
  {
    fs::Descriptor fd(*opened);
    // The mode given to open is cut by the process's umask, so the exact bits have to be set on
    // the descriptor.
    if (copy_mode) error = ops.set_mode(fd.get(), mode);
    if (!error) error = fill_part(fd.get());
    // The time is set after the content, since writing would change it again. A failure is
    // tolerated: a later run sees differing times and, for equal sizes, compares the bytes.
    if (!error && modified) (void)ops.set_times(fd.get(), *modified);
    // Closing by hand brings out errors reported only at close, before the rename can put the file
    // in place. On an earlier error the Descriptor closes it instead.
    if (!error) error = ops.close(fd.release());
  }
  if (!error) error = ops.rename_at(dir, part, name);
  if (error) (void)ops.remove_at(dir, part);
  return error;
}

// The first free name for a copy kept aside: "<name>.storloom-conflict-<stamp>", then "-2", ….
std::string aside_name(int dir, const std::string& name, const std::string& stamp) {
  const std::string base = name + kConflictInfix + stamp;
  std::string candidate = base;
  // With stamp S, the names tried are "<name>.storloom-conflict-S", then the same with "-2", "-3"
  // and so on. A link holding a name counts as taken, because status_at does not follow it.
  for (int i = 2; status_at(dir, candidate); ++i) candidate = base + "-" + std::to_string(i);
  return candidate;
}

enum class FileResult { kUnchanged, kCopied, kKeptAside, kFailed };

// Brings one file's copy up to date. Existing content is examined before anything is written, and
// missing parent folders are made only once a copy is certain to be needed.
FileResult copy_one(int folder, const WalkedFile& file, const std::string& stamp) {
  fs::FileOps& ops = fs::file_ops();
  struct stat source {};
  if (::stat(file.absolute.c_str(), &source) != 0) return FileResult::kFailed;
  const stdfs::path relative(file.relative);
  const std::string name = relative.filename().native();
  const std::string parent = relative.parent_path().native();

  // Stays empty when the parent folder does not exist in the backup yet, which also means there is
  // no copy to compare.
  std::optional<fs::Descriptor> dir;
  std::optional<struct stat> copy;
  {
    auto opened =
        ops.open_beneath(folder, parent.empty() ? "." : parent, O_RDONLY | O_DIRECTORY, 0);
    if (opened) {
      dir.emplace(*opened);
      copy = status_at(dir->get(), name);
    } else if (opened.error() != std::errc::no_such_file_or_directory) {
      return FileResult::kFailed;  // a link or a file on the way
    }
  }
  bool kept = false;
  if (copy) {
    if (S_ISLNK(copy->st_mode)) return FileResult::kFailed;
    if (copy->st_size == source.st_size) {
      // Equal size and time to the nanosecond pass as unchanged without reading. If only the times
      // differ the bytes decide, and a matching copy keeps its own time.
      if (same_time(copy->st_mtim, source.st_mtim)) return FileResult::kUnchanged;
      auto ours = fs::open_regular(file.absolute);
      if (!ours) return FileResult::kFailed;
      auto theirs = ops.open_beneath(dir->get(), name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
      if (!theirs) return FileResult::kFailed;
      fs::Descriptor backup_fd(*theirs);
      auto same = same_bytes(ours->fd.get(), backup_fd.get());
      if (!same) return FileResult::kFailed;
      if (*same) return FileResult::kUnchanged;
    }
    // A differing copy is kept aside only if it is newer by whole milliseconds; an older one is
    // simply replaced. Copy and source times of 5000.9 ms and 5000.2 ms both round to 5000, so
    // that copy is replaced too.
    if (epoch_millis(copy->st_mtim) > epoch_millis(source.st_mtim)) {
      if (ops.rename_at(dir->get(), name, aside_name(dir->get(), name, stamp))) {
        return FileResult::kFailed;
      }
      kept = true;
    }
  }
  if (!dir) {
    auto made = fs::open_folder_beneath(folder, parent, true);
    if (!made) return FileResult::kFailed;
    dir.emplace(std::move(*made));
  }
  auto ours = fs::open_regular(file.absolute);
  if (!ours) return FileResult::kFailed;
  const int from = ours->fd.get();
  // Mode and time come from the opened source, taken before its bytes are read. If the file is
  // written during the copy, the copy carries the earlier time, so the next run notices the
  // difference.
  auto written = write_through_part(
      dir->get(), name, ours->status.st_mode, [&](int to) { return fs::copy_contents(from, to); },
      &ours->status.st_mtim);
  if (written) return FileResult::kFailed;
  return kept ? FileResult::kKeptAside : FileResult::kCopied;
}

}  // namespace

std::vector<WalkedFile> walk_project(const stdfs::path& root) {
  std::vector<std::string> relatives;
  (void)paths::walk_folder(root, "", kBackupWalk, relatives);
  std::vector<WalkedFile> files;
  files.reserve(relatives.size());
  for (std::string& relative : relatives) {
    // Built before the push below moves the relative path away.
    stdfs::path absolute = root / relative;
    files.push_back({std::move(relative), std::move(absolute)});
  }
  return files;
}

std::uint64_t epoch_millis(const timespec& time) {
  return static_cast<std::uint64_t>(fs::millis_since_epoch(time));
}

std::uint64_t project_fingerprint(const stdfs::path& root) {
  std::uint64_t latest = 0;
  for (const WalkedFile& file : walk_project(root)) {
    struct stat status {};
    // A file that disappeared since the walk is passed over and does not spoil the result.
    if (::stat(file.absolute.c_str(), &status) != 0) continue;
    latest = std::max(latest, epoch_millis(status.st_mtim));
  }
  return latest;
}

// For example, 90061 seconds is one day, one hour, one minute and one second, which gives
// "19700102-010101".
std::string utc_stamp(std::int64_t seconds) {
  const time_t at = seconds < 0 ? 0 : static_cast<time_t>(seconds);
  struct tm parts {};
  gmtime_r(&at, &parts);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%Y%m%d-%H%M%S", &parts);
  return text.data();
}

RunOutcome copy_project(const stdfs::path& root, const stdfs::path& folder, const std::string& key,
                        const timespec& now, const std::atomic<bool>* stop) {
  RunOutcome outcome;
  fs::FileOps& ops = fs::file_ops();
  std::error_code made;
  stdfs::create_directories(folder, made);
  auto opened =
      made ? std::expected<int, std::error_code>(std::unexpected(made)) : ops.open_read(folder);
  if (!opened) {
    outcome.whole_failed = true;
    return outcome;
  }
  fs::Descriptor dir(*opened);
  switch (marker_owner(folder, key)) {
    case MarkerOwner::kThisProject:
      break;
    case MarkerOwner::kOther:
      outcome.whole_failed = true;
      return outcome;
    // The marker is written before any project file, so even a run stopped early leaves a folder
    // that the next run recognises as this project's.
    case MarkerOwner::kNoMarker: {
      const std::string text = marker_text(key);
      auto written = write_through_part(
          dir.get(), kMarkerName, std::nullopt,
          [&](int fd) { return fs::write_all(ops, fd, text); }, nullptr);
      if (written) {
        outcome.whole_failed = true;
        return outcome;
      }
      break;
    }
  }
  // One stamp serves the whole run, so all copies set aside by it share the same suffix.
  const std::string stamp = utc_stamp(now.tv_sec);
  for (const WalkedFile& file : walk_project(root)) {
    if (stop && stop->load()) {
      outcome.stopped = true;
      break;
    }
    switch (copy_one(dir.get(), file, stamp)) {
      case FileResult::kFailed:
        ++outcome.failed;
        break;
      case FileResult::kKeptAside:
        ++outcome.kept_aside;
        break;
      default:
        break;
    }
  }
  return outcome;
}

}  // namespace storloom::backup
