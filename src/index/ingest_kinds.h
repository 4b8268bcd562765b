// The readers of each kind of project file, called by ingest_file after the file's old rows
// other than its search rows were deleted; search rows go through FileRead::search_rows. Each
// writes the rows its kind gives and answers CommandError::from_sqlite at the first database
// failure.
#pragma once

#include <expected>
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

// An entity: its entities row, one search row, a reference per property that names a target.
std::expected<void, CommandError> ingest_entity(Transaction& tx, const FileRead& file);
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
