// Reading one project file into the index, and taking it out again.
//
// Invariants:
//   1. A file's rows always come from one complete read of it: its old rows are replaced by the
//      new ones inside the same transaction, so a failure midway leaves the old ones. Search
//      rows equal to new ones are kept as they are (see SearchRows); the rows are always those a
//      read into an empty index gives.
//   2. Rows are found by the file's path (entities, documents, files) or by its unit text, the
//      compact JSON of its Unit (search rows, references, edges), an entity file's by its unit
//      and the id it holds (see 4); never by scanning the full-text table.
//   3. A file that was read has a `files` row with the revision it was read at; a file that
//      could not be read has none (or keeps its old one), so the next catch-up reads it again
//      (one that keeps its old row is read again by it when it changed, or when it holds an id).
//   4. Of the files that hold one id read from inside them (an entity's id, a script's; a scene's
//      document id, which is its path's), the one where a save of that id writes gives the
//      rows the id keys, else the first in path order; every such file read is listed with its
//      id (holders), and when the giver goes or holds another id, the next is read again and
//      gives them (claim, release). A holder that a later read could not read is passed over
//      until one can (unreadable): while any holder of an id can be read, one of them gives its
//      rows; when none can, the one that gave them keeps them. A file's rows are taken out only
//      while they are its own.
//
// Every function here works on a connection its caller holds under the project's index lock.
// The functions that take a Transaction run inside it and never commit or roll back; a database
// failure answers CommandError::from_sqlite and leaves the rows written so far to the caller's
// rollback.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/command_error.h"
#include "index/database.h"
#include "json/json.h"

namespace storloom::index::ingest {

enum class IngestOutcome {
  kIndexed = 0,  // read and its rows written (kinds without rows: the files row only)
  kCleared = 1,  // missing or not valid JSON: the unit's rows deleted
  kKept = 2,     // could not be read for another reason: old rows kept (those of an id another
                 // holder can give pass to it), a warning logged
  kSkipped = 3,  // the path names no unit: nothing done
};

// Reads the file at `relative` into the index by its unit's kind. `fresh` promises that the
// path has no rows yet, so the old ones need not be deleted first.
std::expected<IngestOutcome, CommandError> ingest_file(Transaction& tx,
                                                       const std::filesystem::path& root,
                                                       std::string_view relative, bool fresh);

// Deletes every row the unit's file gave, except its files row (a scene's loose file gives its
// title to the scene's other files; they fall back to the scene's id; an entity file's rows pass
// to the next file that holds its id, read again from `root`).
std::expected<void, CommandError> delete_unit_rows(Transaction& tx,
                                                   const std::filesystem::path& root,
                                                   std::string_view relative,
                                                   const json::Value& unit);

// The token of the project file at `relative` as it is now (fs::revision_of of the path
// paths::resolve_in_project gives: a regular file, following links, inside the project); none
// when it cannot be looked at.
std::optional<std::string> current_revision(const std::filesystem::path& root,
                                            std::string_view relative);

// Reads one file into the index in a transaction of its own; a failure rolls it back, so the
// file's previous rows stay.
std::expected<void, CommandError> update_file_locked(Database& db,
                                                     const std::filesystem::path& root,
                                                     std::string_view relative);
// update_file_locked for a file the caller has just written: `value` is what it holds and
// `revision` its token, so it is not read again. The rows are those a read of the file gives.
// Its current_revision is looked at inside the transaction: a file that no longer has `revision`
// (another program wrote or removed it since, and a reader such as the watcher may have written
// its rows already while the caller waited for the index) is read as update_file_locked reads it,
// so that what the caller wrote never goes over rows of a later state of the file.
std::expected<void, CommandError> update_written_file_locked(Database& db,
                                                             const std::filesystem::path& root,
                                                             std::string_view relative,
                                                             const json::Value& value,
                                                             std::string_view revision);
// Takes one file out of the index (its rows and its files row) in a transaction of its own, for
// a file the caller has just removed. A file that is there again when the transaction looks
// (current_revision answers; another program put it back, and the watcher may have read it
// already) is read as update_file_locked reads it instead. A path that names no unit is not
// touched.
std::expected<void, CommandError> forget_file_locked(Database& db,
                                                     const std::filesystem::path& root,
                                                     std::string_view relative);

// What a batch did, counted per file.
struct BatchCounts {
  std::uint64_t read = 0;     // kIndexed
  std::uint64_t removed = 0;  // kCleared
  std::uint64_t failed = 0;   // kKept, or the file's reading failed outright
};

// What the caller of a batch already has of one of its paths, so that the file is not read.
struct HeldFile {
  enum class State {
    kOnDisk,   // nothing: the file is read from the folder
    kWritten,  // the caller has just written `text`; `revision` is the file's token after it
               // (a file whose token differs when the batch comes to it is read from the folder)
    kRemoved,  // the caller has just removed the file: taken out as forget_file_locked takes it
               // (a file that is there again when the batch comes to it is read from the folder)
  };
  State state = State::kOnDisk;
  std::string_view text;
  std::string revision;
};

// How a batch treats its paths.
struct BatchOptions {
  // A path without a files row is read as fresh (it has no old rows to replace).
  bool check_known = false;
  // A path whose status cannot be read (following links) is taken out of the index as
  // forget_file_locked takes it out, instead of being read.
  bool forget_unreadable = false;
  // When set, each file whose reading failed is handed here (its place in the batch and the
  // failure) instead of being logged.
  std::function<void(std::size_t at, const CommandError& failure)> failed;
  // Empty, or what the caller has of each path, by its place in the batch. A written file gives
  // the rows a read of it would give (a text that is not one JSON value is read from the folder);
  // forget_unreadable and check_known apply to kOnDisk only.
  std::span<const HeldFile> held;
};

// Reads the paths in one transaction, each file as if inside a savepoint of its own: a file whose
// reading fails is logged, counted as failed and left out, and the rest of the batch goes on.
// Failures outside one file's reading (begin, a savepoint, the lookup, the commit), and a failure
// of the database itself inside one (DbError::of_the_database: busy, full, I/O, damaged), roll
// the whole batch back and answer it; only a failure the file's own rows caused is the file's.
std::expected<void, CommandError> ingest_batch_locked(Database& db,
                                                      const std::filesystem::path& root,
                                                      std::span<const std::string> relatives,
                                                      const BatchOptions& options,
                                                      BatchCounts& counts);

// True for "naming.storloom.json" and for every path that names a unit.
bool is_tracked_file(std::string_view relative);

// The strings inside a value, depth first in document order, joined with one blank. Object
// members named "id" or "Id" or ending in "Id" give nothing; neither do numbers, booleans, null.
std::string joined_strings(const json::Value& value);

// ---- Row writers shared by the readers of each kind ----

// Runs one statement whose parameters are all texts.
std::expected<void, CommandError> run_texts(Database& db, std::string_view sql,
                                            std::initializer_list<std::string_view> parameters);

// One member of an object whose members are all texts or null.
struct TextMember {
  std::string_view key;
  std::optional<std::string_view> text;  // none: null
};

// The compact JSON text (json::value_to_string) of an object with these members, given in byte
// order of their keys, without building the object.
std::string compact_object(std::initializer_list<TextMember> members);

struct SearchRow {
  std::string title;
  std::string body;
  std::string_view kind;
  std::string_view unit;
  std::string location;  // compact JSON
  std::string partition;
  std::optional<std::string> context;  // compact JSON
  std::optional<std::string> scene;    // the graph column of search_rows
};

// The search rows of one file being read. A file read again keeps each old row equal in every
// column to a new one, with its row id, writes only the new rows that match none, and deletes
// the old rows left over in finish(): a save that changes one line of a long script writes that
// line's row alone. The rows in the end are those a read into an empty index writes; only their
// row ids differ, which is why search breaks ties by the rows' columns, not by row id.
class SearchRows {
 public:
  // For the file whose unit has the compact JSON `unit_text`; `fresh`: it has no rows yet. With
  // a `location`, only the unit's rows at that location are the file's (an entity's unit may be
  // named by files of several ids).
  SearchRows(Transaction& tx, std::string_view unit_text, bool fresh,
             std::optional<std::string_view> location = std::nullopt);

  std::expected<void, CommandError> write(const SearchRow& row);
  // Deletes the old rows that no written row matched.
  std::expected<void, CommandError> finish();

 private:
  // Reads the old rows, once, before the first write or the finish.
  std::expected<void, CommandError> load();

  Transaction& tx_;
  std::string_view unit_text_;
  std::optional<std::string_view> location_;
  bool loaded_;
  // The old rows not yet matched: all their columns as one key, and their row ids.
  std::unordered_multimap<std::string, std::int64_t> old_;
};

// A reference, its origin given as compact JSON; a row equal in its four key columns to an
// existing one is ignored.
std::expected<void, CommandError> insert_ref(Transaction& tx, std::string_view source_unit,
                                             std::string_view source_label,
                                             std::string_view property,
                                             std::string_view target_entity,
                                             std::string_view origin);

// Sets the files row of a path to a revision.
std::expected<void, CommandError> record_file(Transaction& tx, std::string_view relative,
                                              std::string_view revision);

// The first column of the first row of a one-parameter query, when it is text.
DbResult<std::optional<std::string>> query_one_text(Database& db, std::string_view sql,
                                                    std::string_view parameter);

// The member itself when `value` is an object that has it, else a null value.
const json::Value& member_or_null(const json::Value& value, std::string_view name);

}  // namespace storloom::index::ingest
