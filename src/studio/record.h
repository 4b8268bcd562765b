// The studio agreement of a project folder: `.storloom/state/studio.json`, what this folder and
// its studio last agreed on. Its presence is what makes a folder a studio project.
//
// The file is written in field order (server, projectId, files, takes; each agreement revision
// then oid), two spaces per level, `takes` left out when empty, so a rewrite of the same record
// is byte-identical. It is read with the strict reader: members in any order, unknown members
// ignored, a member named twice or a value of another type makes the whole file unreadable.
//
// No lock here: every writer holds AppState's project lock or works on a folder not yet open.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::studio {

// The agreed state of one project file: the studio's revision (opaque, kept as given) and the oid
// of the file's bytes on this computer at the moment of agreement.
struct Agreed {
  std::string revision;
  std::string oid;

  friend bool operator==(const Agreed&, const Agreed&) = default;
};

// Maps ordered by the paths' bytes (char_traits<char> compares as unsigned char).
struct Record {
  std::string server;
  std::string project_id;
  std::map<std::string, Agreed> files;
  std::map<std::string, std::string> takes;

  friend bool operator==(const Record&, const Record&) = default;
};

// The whole text of the record's file.
std::string render_record(const Record& record);
// The record of a file's text, or none when it is not one.
std::optional<Record> parse_record(std::string_view text);
// The record as the window reads it: {server, projectId, files, takes}, takes left out when empty.
json::Value record_value(const Record& record);

// None without a file; "invalid" (empty "issues") for a file that is not a record; any other
// read failure as CommandError::from_io makes it.
std::expected<std::optional<Record>, CommandError> read_record(const std::filesystem::path& root);
// Rewrites the whole file atomically beneath the root (fs::write_atomic_beneath: folders created
// there, no link followed, a link on the way fails the write); a failure leaves the old file.
std::expected<void, CommandError> write_record(const std::filesystem::path& root,
                                               const Record& record);

}  // namespace storloom::studio
