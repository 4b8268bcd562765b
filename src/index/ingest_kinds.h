// The readers of each kind of project file, called by ingest_file; a scene's or a script's old
// rows other than its search rows were deleted first, and search rows go through
// FileRead::search_rows. Each writes the rows its kind gives and answers
// CommandError::from_sqlite at the first database failure.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "error/command_error.h"
#include "index/database.h"
#include "index/ingest.h"
#include "json/json.h"

namespace storloom::index::ingest {

// The titles scenes' loose files gave in one batch, by scene id.
using SceneTitles = std::map<std::string, std::string>;

// One file as read: where it is, what it is, and what it holds.
struct FileRead {
  std::string_view relative;
  const json::Value& unit;
  std::string unit_text;  // the compact JSON of `unit`
  std::string_view revision;
  const json::Value& value;
  SearchRows& search_rows;  // where the reader writes its search rows
  // When set, a loose file's title is kept here and carried to the scene's other files at the
  // end of the batch (carry_scene_titles) instead of at once: a sequence file read later in the
  // batch shows the new title already, so its rows are not written twice.
  SceneTitles* deferred_titles = nullptr;
};

// An entity file as read.
struct EntityFile {
  std::string_view relative;
  std::string_view unit_text;  // the compact JSON of its unit
  std::string_view revision;
  const json::Value& value;
};

// An entity file, in place of its old rows and with no deletion first: it is listed under the
// id it holds, and when it is the first in path order that holds the id it gives the entity's
// rows (its entities row, one search row, a reference per property that names a target), taken
// from the file that gave them so far; otherwise it gives none. When the file held another id
// before, the next file that holds that one is read again from `root` and gives its rows.
// `fresh`: the path is neither listed nor has rows yet.
std::expected<void, CommandError> ingest_entity_file(Transaction& tx,
                                                     const std::filesystem::path& root,
                                                     const EntityFile& file, bool fresh);
// An entity file that is gone or no longer JSON: it is no longer listed, and its rows, when it
// gave the entity's, pass to the next file that holds its id, read again from `root`.
std::expected<void, CommandError> entity_file_gone(Transaction& tx,
                                                   const std::filesystem::path& root,
                                                   std::string_view relative);
// Reads a file other than the one being read into the index again, as ingest_file does.
std::expected<IngestOutcome, CommandError> read_again(Transaction& tx,
                                                      const std::filesystem::path& root,
                                                      std::string_view relative);
// A scene's loose file or one of its sequence files: its documents row, a search row per card,
// speaker references and edges; a loose file also carries its title to the scene's other files.
std::expected<void, CommandError> ingest_scene(Transaction& tx, const FileRead& file);
// Carries each title to the other files of its scene: their cards' search rows, their documents
// rows and the labels of their cards' speaker references.
std::expected<void, CommandError> carry_scene_titles(Transaction& tx, const SceneTitles& titles);
// After the rows of the file of `unit` went: when it was a scene's loose file, the scene's other
// files show the scene's id as their title again, as a read without that file gives them.
std::expected<void, CommandError> scene_rows_gone(Transaction& tx, const json::Value& unit);
// A script: its documents row and a search row per line.
std::expected<void, CommandError> ingest_script(Transaction& tx, const FileRead& file);

}  // namespace storloom::index::ingest
