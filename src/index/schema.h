// The index's schema: its version, the script that creates its tables and sets what they keep,
// and the one that drops them. The scripts are idempotent and run as one batch outside any
// transaction.
#pragma once

#include <cstdint>

namespace storloom::index {

// The version kept in PRAGMA user_version. A database of any other version is emptied and
// rebuilt at open, since everything in it can be read again from the project files.
inline constexpr std::int64_t kSchemaVersion = 13;

// Sets the connection's journal (WAL, synchronous NORMAL, foreign keys on), then creates every
// missing table and index, then gives the full-text table its merge setting when it does not have
// it yet (an index made before the setting existed gets it at its next open). Runs at every open.
// The setting is kept in the table itself: the full-text table merges its segments 16 at a time
// instead of 4. A studio apply or a full read writes many chunks in turn, and at each chunk's
// commit the table would otherwise merge the segments it just wrote into older ones again;
// searches read a few more segments instead.
extern const char* const kSchemaScript;
// Drops every table of the schema, the peaks cache included.
extern const char* const kDropScript;

}  // namespace storloom::index
