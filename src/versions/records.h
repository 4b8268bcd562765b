// The records of the versions store and their text forms.
//
// Journal and restore lines are written by hand, members in field order (the compact JSON writer
// would sort them); they are read with the strict reader, members in any order, unknown members
// ignored, a member named twice refused. The scan cache's value is one compact object of
// path -> Seen.
//
// Plain values and functions without state; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::versions {

// One changed file: `oid` absent means removed (journal) or not there before (restores).
struct FileChange {
  std::string path;
  std::optional<std::string> oid;

  friend bool operator==(const FileChange&, const FileChange&) = default;
};

// One published version, one line of journal.jsonl.
struct Entry {
  std::string id;
  std::optional<std::string> parent;
  std::int64_t at = 0;
  json::Value by;
  std::string description;
  std::vector<FileChange> changed;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// What one restore replaced, one line of restores.jsonl.
struct BeforeRestore {
  std::int64_t at = 0;
  std::string from;
  std::vector<FileChange> files;

  friend bool operator==(const BeforeRestore&, const BeforeRestore&) = default;
};

// One entry of the scan cache.
struct Seen {
  std::string revision;
  std::string oid;

  friend bool operator==(const Seen&, const Seen&) = default;
};

// Project-relative path -> oid, ordered by the bytes of the path.
using VersionState = std::map<std::string, std::string>;

inline constexpr std::string_view kJournalFile = "journal.jsonl";
inline constexpr std::string_view kRestoresFile = "restores.jsonl";

// The compact line of a record, without its line feed.
std::string entry_line(const Entry& entry);
std::string before_restore_line(const BeforeRestore& record);

// One record from the text of one line; none when it is not one.
std::optional<Entry> parse_entry(std::string_view line);
std::optional<BeforeRestore> parse_before_restore(std::string_view line);

// The scan cache's text, and its reading (none for anything that is not an object of Seen).
// parse_scan_cache reads the form scan_cache_text writes directly, and hands any other text to
// parse_scan_cache_json, the strict JSON reader and a check of the shape; both answer the same for
// every text.
std::string scan_cache_text(const std::map<std::string, Seen>& cache);
std::optional<std::map<std::string, Seen>> parse_scan_cache(std::string_view text);
std::optional<std::map<std::string, Seen>> parse_scan_cache_json(std::string_view text);

// The version id: the oid of parent, at, the actor's canonical pretty text, the description and
// one "path oid" (or "path -") line per change.
std::expected<std::string, CommandError> version_id(const std::optional<std::string>& parent,
                                                    std::int64_t at, const json::Value& by,
                                                    std::string_view description,
                                                    const std::vector<FileChange>& changed);

// "invalid": the store's lists cannot be read, or an oid is malformed.
CommandError unreadable_versions_error();
// "not-found": no entry has that version id.
CommandError unknown_version_error();
// "not-found": an object file is missing.
CommandError missing_object_error();
// "invalid": an object no longer hashes to its oid.
CommandError damaged_object_error();

}  // namespace storloom::versions
