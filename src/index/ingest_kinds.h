// The readers of each kind of project file, called by ingest_file; a scene's or a script's old
// rows other than its search rows were deleted first, and search rows go through SearchRows.
// Each writes the rows its kind gives and answers CommandError::from_sqlite at the first database
// failure.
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
  const std::filesystem::path& root;  // where a file that takes over an id is read again from
  bool fresh;                         // as in claim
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

// The tables whose rows are keyed by an id read from inside a file: several files may hold one
// id, and one of them gives its rows.
enum class Keyed {
  kEntity,    // entities, and an entity's search row and references
  kDocument,  // documents, and a script's search rows
};

// A file that holds an id.
struct Holding {
  Keyed keyed;
  std::string_view relative;
  std::string_view id;
  bool own;  // the file is where a save of the id writes it (at_own_place)
};

// Whether `relative` is the path of `unit`, the unit a save of the file's value writes.
bool at_own_place(std::string_view relative, const json::Value& unit);

struct Claimed {
  bool gives = false;  // the file gives the id's rows
  bool gave = false;   // its rows of the id are there already (they are to be written over)
};
// Lists the file as holding the id, in place of what it held, and answers whether it gives the
// id's rows: of the files that hold one id and could be read, the one at its own place does, else
// the first in path order. When it does, the rows another file gave are deleted (the caller writes
// its own); when not, its own are, unless settling the id read this file again underneath and
// made it the giver (it then gives, and its rows are there already). The id it held or gave before
// passes to its next holder, read again from `root`, and so does this id when this file no longer
// gives it; the ids passed on are settled one after another, never nested, however many files held
// them. `fresh`: the path is neither listed nor has rows yet.
std::expected<Claimed, CommandError> claim(Transaction& tx, const std::filesystem::path& root,
                                           const Holding& holding, bool fresh);
// A file that is gone or no longer JSON: it is no longer listed, and the rows it gave pass to
// the next file that holds its id, read again from `root`.
std::expected<void, CommandError> release(Transaction& tx, const std::filesystem::path& root,
                                          Keyed keyed, std::string_view relative);
// A file that could not be read (IngestOutcome::kKept): when it is listed as holding an id, it
// stays listed but is passed over until a read of it succeeds (claim), so that the next holder
// that can be read gives the id's rows; when none can, the rows it gave stay.
std::expected<void, CommandError> unreadable(Transaction& tx, const std::filesystem::path& root,
                                             std::string_view relative);

// Deletes the rows of the entity `id` that the entity file at `relative` gave, and no other
// file's rows of its unit.
std::expected<void, CommandError> delete_entity_rows(Transaction& tx, std::string_view relative,
                                                     std::string_view id);
// An entity file, in place of its old rows and with no deletion first: it claims the id it holds
// and, when it gives the entity's rows, writes them (its entities row, one search row, a
// reference per property that names a target). `fresh` as in claim.
std::expected<void, CommandError> ingest_entity_file(Transaction& tx,
                                                     const std::filesystem::path& root,
                                                     const EntityFile& file, bool fresh);
// Reads a file other than the one being read into the index again, as ingest_file does.
std::expected<IngestOutcome, CommandError> read_again(Transaction& tx,
                                                      const std::filesystem::path& root,
                                                      std::string_view relative);
// A scene's loose file or one of its sequence files: its documents row, a search row per card
// (written to `search_rows`, which the caller finishes), speaker references and edges; a loose
// file also carries its title to the scene's other files.
std::expected<void, CommandError> ingest_scene(Transaction& tx, const FileRead& file,
                                               SearchRows& search_rows);
// Carries each title to the other files of its scene: their cards' search rows, their documents
// rows and the labels of their cards' speaker references.
std::expected<void, CommandError> carry_scene_titles(Transaction& tx, const SceneTitles& titles);
// After the rows of the file of `unit` went: when it was a scene's loose file, the scene's other
// files show the scene's id as their title again, as a read without that file gives them.
std::expected<void, CommandError> scene_rows_gone(Transaction& tx, const json::Value& unit);
// A script: when it gives the rows of the id it holds (claim), its documents row and a search row
// per line. Its search rows are looked at only after the claim, which may read the file again
// underneath: they are then the ones that read wrote, and are kept.
std::expected<void, CommandError> ingest_script(Transaction& tx, const FileRead& file);

}  // namespace storloom::index::ingest
