// The atomic file writer: every file the core writes whole goes through write_atomic.
//
// What a crash or a failure can leave behind:
//   1. A reader of the target sees the old content or the new, never a part of either: the
//      content goes to a temporary sibling that replaces the target by one rename.
//   2. The new content is flushed to the device before the rename, and the folder after it; a
//      successful write survives a power cut once write_atomic has answered.
//   3. A failure before the rename removes the temporary and leaves the target as it was. A crash
//      can leave a temporary behind; its name begins with "." and ends with ".storloom-tmp", and
//      listings pass over such names (is_temporary_name). One left in a project is removed,
//      once it is old, by the project's next open or publish (fs/stale_temporaries.h).
//   4. Writers never share a temporary: each attempt takes its own counter value, the process id
//      tells processes apart, and exclusive creation settles whatever clash remains.
//
// The new file gets the permission bits 0666 less the file-creation mask, whatever the former
// target had; its owner and extended attributes are not carried over.
//
// Thread safety: no locks; any ordering between writers of one target is the callers' business
// (the later rename wins). All system access goes through fs::file_ops().
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "error/command_error.h"

namespace storloom::fs {

// Writes `content` as the whole new content of `target` (an absolute path), creating missing
// parent folders (0777 less the mask). With `modified`, the new file carries that modification
// (and access) time from the moment it replaces the target. Every failure is
// CommandError::from_io of the first failure met.
std::expected<void, CommandError> write_atomic(const std::filesystem::path& target,
                                               std::string_view content,
                                               const std::optional<timespec>& modified = {});

// write_atomic below a root, by the rule of fs/beneath.h: `relative` (plain names below `root`)
// and every folder on its way are reached beneath the root without following a link, missing
// folders are made there one at a time (0777 less the mask), the temporary is created in the
// target's folder and renamed onto the target's name within it; a link at the target's name is
// replaced, never written through. A link, a file on the way or a way out of the root fails the
// write as CommandError::from_io (ELOOP, ENOTDIR, EXDEV) and nothing outside the root is touched.
// An empty, absolute or "."/".."-ended `relative` is EINVAL. Promises 1 to 4 of write_atomic hold.
std::expected<void, CommandError> write_atomic_beneath(
    const std::filesystem::path& root, const std::filesystem::path& relative,
    std::string_view content, const std::optional<timespec>& modified = {});

// write_atomic_beneath for a rewrite that must never give the file a revision token it had: when
// a file was at the target's name and the kernel's coarse clock stamped the new file no later
// than the one it replaced, the new file's modification time is set one nanosecond after the
// replaced one's. So a caller holding any older token is answered "conflict", even after several
// writes within one tick. Writers of one file hold state::WRITE_LOCK, so none of them looks at
// the token between the rename and the time's step. Without a file there it is
// write_atomic_beneath. The statuses and the time step go to the system directly, by name in the
// open folder and never through a link (fstatat, utimensat), as fs::file_ops() has no call for
// them.
std::expected<void, CommandError> write_rising_beneath(const std::filesystem::path& root,
                                                       const std::filesystem::path& relative,
                                                       std::string_view content);

// The folders a writer of many files leaves to be flushed once each, after its last rename,
// instead of after each file: flush() makes the entries of every folder added durable (each once,
// whatever the number of files written there) and forgets them. Failures are ignored, as by
// sync_folder. add() from any thread; flush() once the writes are over.
class FolderFlushes {
 public:
  void add(const std::filesystem::path& folder);
  void flush();

 private:
  std::mutex mutex_;
  std::set<std::filesystem::path> folders_;
};

// write_rising_beneath for a writer of many files: the same writing, temporary and time step, the
// content flushed before the rename, but the folder is added to `folders` instead of flushed.
// Promise 2 holds for the content at once, and for the file's name once folders.flush() has run.
std::expected<void, CommandError> write_rising_beneath(const std::filesystem::path& root,
                                                       const std::filesystem::path& relative,
                                                       std::string_view content,
                                                       FolderFlushes& folders);

// A temporary created for writing, not yet renamed; the caller closes `fd` and renames or
// removes `path`.
struct Temporary {
  std::filesystem::path path;
  int fd = -1;
};

// Creates a new temporary in `folder` (which must exist) named after `file_name`, exclusively,
// with 0666 less the mask; a name clash takes the next counter value, up to kTemporaryAttempts.
std::expected<Temporary, std::error_code> create_temporary(const std::filesystem::path& folder,
                                                           std::string_view file_name);

// create_temporary in the open folder `dir`, through FileOps::open_beneath with O_NOFOLLOW:
// `path` holds the temporary's name only, for FileOps::rename_at and remove_at.
std::expected<Temporary, std::error_code> create_temporary_at(int dir, std::string_view file_name);

// Makes the folder's entries durable. Nothing happens without a folder; every failure is
// ignored.
void sync_folder(const std::optional<std::filesystem::path>& folder);

// Whether a folder entry is named like a temporary: its name ends with ".storloom-tmp". Every
// listing of project files, the versions scan, the studio's changes and the backup copy pass
// over such names.
bool is_temporary_name(std::string_view name);

// The process id in a name of exactly temporary_name's form ("." prefix "." pid "-" hex
// ".storloom-tmp", the pid of one to ten decimal digits and the hex of two to 24 lowercase
// digits); none for any other name, among them ones is_temporary_name accepts. Only names of
// this form are ever removed as left-over temporaries.
std::optional<pid_t> temporary_pid(std::string_view name);

// How many times write_atomic creates a temporary at most: the first attempt and 16 retries
// after a name clash.
inline constexpr int kTemporaryAttempts = 17;

// The longest file name the file systems we write to accept, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// The part of a temporary's name taken from the target's file name (raw bytes): its first 96
// characters, each byte sequence that is not UTF-8 read as U+FFFD, cut further on a character
// boundary so that the whole temporary name stays within kMaxNameBytes for any pid, time and
// counter.
std::string temporary_prefix(std::string_view file_name);

// "." prefix "." pid "-" nanos counter ".storloom-tmp", the two last figures in lowercase
// hexadecimal without leading zeros and nothing between them.
std::string temporary_name(std::string_view prefix, pid_t pid, std::uint64_t nanos,
                           std::uint64_t counter);

}  // namespace storloom::fs
