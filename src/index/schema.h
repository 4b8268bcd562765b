// The index's schema: its version, the script that creates its tables, the one that drops them
// and the settings of new tables. The scripts are idempotent and run as one batch outside any
// transaction.
#pragma once

#include <cstdint>

namespace storloom::index {

// The version kept in PRAGMA user_version. A database of any other version is emptied and
// rebuilt at open, since everything in it can be read again from the project files.
inline constexpr std::int64_t kSchemaVersion = 11;

// Sets the connection's journal (WAL, synchronous NORMAL, foreign keys on), then creates every
// missing table and index. Runs at every open.
extern const char* const kSchemaScript;
// Drops every table of the schema, the peaks cache included.
extern const char* const kDropScript;
// Settings kept in the tables themselves, set once when they are created: the full-text table
// merges its segments 16 at a time instead of 4. A studio apply or a full read writes many
// chunks in turn, and at each chunk's commit the table would otherwise merge the segments it
// just wrote into older ones again; searches read a few more segments instead.
extern const char* const kCreatedTablesScript;

}  // namespace storloom::index
