// Project files by their project-relative paths: reading a JSON file with its revision token,
// the revision-guarded write, and removing a file.
//
// Every path is resolved with paths::resolve_in_project first; a refusal is answered unchanged
// and nothing is touched. Every write and removal then goes beneath the root without following a
// link (write_project_file, remove_project_file, fs/beneath.h).
//
// Invariants:
//   1. A value read and its token describe the same state of the file: both come from one open
//      descriptor, and the file is read again when its status moved during the read.
//   2. A guarded write never gives the file a token it had before: when the kernel's coarse
//      clock stamps the new file no later than the one it replaced, its time is set one
//      nanosecond after the replaced one's, so a caller holding any older token is answered
//      "conflict", even after several writes within one tick.
//
// Concurrency: no state and no lock here. Commands that change project files hold the
// process-wide write lock (state::WRITE_LOCK) from their open-project check until the index
// is up to date, so within the process the comparison and the write of one guarded write never
// interleave with another writer's. Other programs are not held off: a change they make between
// the comparison and the rename is replaced.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/command_error.h"
#include "fs/atomic_file.h"
#include "fs/revision.h"
#include "json/json.h"

namespace storloom::paths {

struct JsonFile {
  json::Value value;
  std::string revision;
};

// The file's JSON value and token. A missing file is "not-found" (the subject names `relative`
// as given), text that is not one strict JSON value is "invalid", any other failure is
// CommandError::from_io. The file is opened with fs::open_regular: a folder, pipe, socket or
// device is a file that cannot be read, and never blocks the caller.
std::expected<JsonFile, CommandError> read_json(const std::filesystem::path& root,
                                                std::string_view relative);

// Writes `value` as canonical JSON through the atomic writer when the file's token equals
// `expected`, or whatever the file holds when `expected` is absent; the empty text asks for the
// file not to exist yet. A different token answers fs::conflict and writes nothing. The receipt
// carries `unit` as its one unit.
std::expected<fs::SaveReceipt, CommandError> write_guarded(
    const std::filesystem::path& root, std::string_view relative, const json::Value& value,
    const std::optional<std::string>& expected, json::Value unit);

// Writes `content` as the whole new content of the project file at `resolved`, a path that
// paths::resolve_in_project answered below `root`, by the rule of fs/beneath.h: the place it names
// now (fs::link_free_relative) is written with fs::write_atomic_beneath, or with
// fs::write_rising_beneath for `rising`, so a link that leads elsewhere inside the project is
// followed while it is resolved and the write itself follows none. A place that has left the root
// since the resolution answers CommandError::from_io (EXDEV) and nothing is written.
std::expected<void, CommandError> write_project_file(const std::filesystem::path& root,
                                                     const std::filesystem::path& resolved,
                                                     std::string_view content, bool rising);
// write_project_file with `rising` for a writer of many files: the folder's flush is left to
// `folders` (fs::write_rising_beneath with fs::FolderFlushes), which the writer flushes once after
// its last file.
std::expected<void, CommandError> write_project_file(const std::filesystem::path& root,
                                                     const std::filesystem::path& resolved,
                                                     std::string_view content,
                                                     fs::FolderFlushes& folders);

// Removes the project file at `resolved`, a path that paths::resolve_in_project answered below
// `root`, by the rule of fs/beneath.h: the place it names now (fs::link_free_relative) is removed
// through its folder opened below the root (fs::remove_file_beneath), so no link is followed on
// the way. ENOENT when nothing is there, EXDEV when the place has left the root since the
// resolution; a folder is not removed.
std::error_code remove_project_file(const std::filesystem::path& root,
                                    const std::filesystem::path& resolved);

// Removes one file (never a folder) by remove_project_file: true when a file was removed, false
// when nothing was there.
std::expected<bool, CommandError> remove_in_project(const std::filesystem::path& root,
                                                    std::string_view relative);

// How many times read_json reads a file whose status keeps moving before it answers the last
// read with the token taken before it (which then fails any guarded write).
inline constexpr int kJsonReadAttempts = 4;

}  // namespace storloom::paths
