// Revision tokens: one state of a file, "size:modified" with the length in bytes and the
// modification time in nanoseconds since 1970, both in decimal (0 for a time before 1970).
// Tokens are compared only as whole texts for equality.
//
// Plain functions and values without state; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::fs {

// The token of a file's current state, following symbolic links; CommandError::from_io when its
// status cannot be read or it is not a regular file (as fs::open_regular refuses it).
std::expected<std::string, CommandError> revision_of(const std::filesystem::path& path);
// Whether anything's status can be read at the path, following symbolic links: false for a
// file that is gone (or a link to nothing), as the index takes it.
bool status_readable(const std::filesystem::path& path);
// The token of a status already taken.
std::string revision_of_status(const struct stat& status);
// The token of a length and a modification time. The time counts as 0 before 1970 or with a
// nanosecond part out of range; the figure can exceed 64 bits.
std::string revision_token(std::uint64_t size, const timespec& modified);

// The "conflict" failure of a revision-guarded write, with "expected" and "actual".
CommandError conflict(std::string_view expected, std::string_view actual);

// The answer of every revision-checked write.
struct SaveReceipt {
  // The token of the file as written.
  std::string revision;
  // fs::now_millis read after the write.
  std::int64_t saved_at = 0;
  // The unit of every project file the write changed.
  std::vector<json::Value> units;

  // {"revision", "savedAt", "units"}.
  json::Value serialize() const;

  friend bool operator==(const SaveReceipt&, const SaveReceipt&) = default;
};

}  // namespace storloom::fs
