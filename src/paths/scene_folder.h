// Scene folders: a flow kept as several files in `graphs/<id>/` (its loose file and one file per
// sequence), read and written as a whole with one folder revision.
//
// The folder revision is built from the folder's file paths sorted by their bytes, each written
// "<file name>=<file token>" and joined with ","; a folder without files has the empty text.
// Two states of a folder have the same revision only when they hold the same files with the
// same tokens.
//
// Invariants of a write:
//   1. A reader of any one file sees its old content or its new one, never a part: every file
//      goes through the atomic writer. The folder as a whole is not replaced in one step; a
//      failure part-way leaves the files written so far and removes nothing.
//   2. A rewritten file never gets a token it had before (its time is set one nanosecond past
//      the replaced file's when the kernel's coarse clock stamped it no later), so a window
//      holding an older folder revision is answered "conflict".
//   3. After the writes, every other regular file directly in the folder is removed; symbolic
//      links and subfolders are left alone. The sweep lists and removes through the folder's
//      descriptor, opened again below the root at the place it was made, without following a
//      link: a link put on its way since fails the write (ELOOP) after its files were written,
//      and nothing is removed.
//
// Concurrency: no state, no lock. Writers hold state::WRITE_LOCK, so the comparison, the
// writes and the sweep of one write never interleave with another writer in this process.
// Readers do not: a read that a write overlaps answers a revision no save can match (see
// read_scene_folder).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "error/command_error.h"
#include "fs/revision.h"
#include "json/json.h"

namespace storloom::paths {

// One file of a scene folder: its project-relative path and its content.
struct DirFile {
  std::string relative;
  json::Value value;

  // {"relative", "value"}.
  json::Value serialize() const;

  friend bool operator==(const DirFile&, const DirFile&) = default;
};

struct SceneFolder {
  std::vector<DirFile> files;
  std::string revision;
};

// The folder's ".json" regular files in byte order of their names, each read with read_json,
// and the folder revision; names that are not UTF-8 are left out (and logged). A missing folder is
// "not-found" with the subject naming `folder` as given; a file that is not JSON fails the whole
// read with read_json's "invalid".
//
// Readers hold no lock, so a write may land while the files are read. The revision is made of
// the tokens of the files as read (never of their paths afterwards), so it names no file newer
// than the content answered: a save against it fails as a conflict unless every file is still
// as read. A file listed but gone when opened is left out. When the folder no longer lists the
// same files with the same tokens once all were read, it is read again, up to kSceneReadPasses
// passes in all; the last is answered as it is.
std::expected<SceneFolder, CommandError> read_scene_folder(const std::filesystem::path& root,
                                                           std::string_view folder);

// How many times read_scene_folder reads a folder that keeps changing under it.
inline constexpr int kSceneReadPasses = 4;

// What a scene-folder write answers: its receipt, and the token each written file has now, by
// its project-relative path (the tokens the receipt's revision is made of).
struct SceneWrite {
  fs::SaveReceipt receipt;
  std::map<std::string, std::string, std::less<>> tokens;
};

// Writes `files` in the order given below `folder` (created with its parents when missing),
// then removes every other regular file directly in the folder. `resolved` is where
// resolve_in_project puts `folder`; each file's path is resolved once. With `expected` and an
// existing folder, the folder's current revision must equal it, else fs::conflict and nothing is
// written. The receipt's revision is the folder revision over the written paths (each counted
// once); its units are `units` as given.
std::expected<SceneWrite, CommandError> write_scene_folder(
    const std::filesystem::path& root, std::string_view folder,
    const std::filesystem::path& resolved, const std::vector<DirFile>& files,
    const std::optional<std::string>& expected, std::vector<json::Value> units);
// The same, resolving `folder` first.
std::expected<SceneWrite, CommandError> write_scene_folder(
    const std::filesystem::path& root, std::string_view folder, const std::vector<DirFile>& files,
    const std::optional<std::string>& expected, std::vector<json::Value> units);

// The folder revision of these project-relative paths (equal paths count as often as they
// occur); the first path that does not resolve or whose token cannot be read is the answer.
std::expected<std::string, CommandError> folder_revision(const std::filesystem::path& root,
                                                         std::vector<std::string> relatives);

}  // namespace storloom::paths
