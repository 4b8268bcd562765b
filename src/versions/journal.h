// The two append-only lists of the versions store, journal.jsonl and restores.jsonl, and the
// version states replayed from the journal.
//
// Reading: every complete line is parsed (blank lines skipped, the first bad one fails the whole
// read); an unterminated last line is kept only when it parses. A missing file is an empty list.
// Nothing is ever repaired by a reader.
//
// Appending: a torn last line is cut away first (or ended with a line feed when it parses), the
// new line is written and flushed to the device, then the folder. When writing or flushing the
// line fails, the file is cut back to its length before the append, so a failed append leaves
// no entry behind. Callers hold state::WRITE_LOCK, and every object a line names must
// already be durable (the store makes it so before it answers).
//
// Every file call goes through fs::file_ops(). No state; readers may run beside an append.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/command_error.h"
#include "versions/records.h"

namespace storloom::versions {

// The text up to and including its last line feed, and the unterminated rest (none when the
// text is empty or ends with a line feed).
std::pair<std::string_view, std::optional<std::string_view>> split_complete_lines(
    std::string_view text);

std::expected<std::vector<Entry>, CommandError> read_journal(const std::filesystem::path& versions);
std::expected<std::vector<BeforeRestore>, CommandError> read_restores(
    const std::filesystem::path& versions);
std::expected<std::optional<Entry>, CommandError> latest_entry(
    const std::filesystem::path& versions);

// The state after applying the entries in order, stopping right after the first entry whose id
// is `stop` byte for byte.
VersionState replay_changes(const std::vector<Entry>& entries,
                            const std::optional<std::string>& stop = std::nullopt);
// The state at that version; unknown_version_error when no entry has exactly that id.
std::expected<VersionState, CommandError> state_at(const std::filesystem::path& versions,
                                                   std::string_view version_id);
// The state after the last entry (empty when nothing was published).
std::expected<VersionState, CommandError> published_state(const std::filesystem::path& versions);

// Appends the record as one line of `file_name` (kJournalFile, kRestoresFile) in the versions
// folder, creating the folder when missing. `versions` is a folder of the project root it is in:
// the folder is made and the list opened beneath that root without following a link, so a link
// at the folder or the list fails the append as CommandError::from_io (ELOOP) and nothing is
// written where it leads.
std::expected<void, CommandError> append_json_line(const std::filesystem::path& versions,
                                                   std::string_view file_name, const Entry& record);
std::expected<void, CommandError> append_json_line(const std::filesystem::path& versions,
                                                   std::string_view file_name,
                                                   const BeforeRestore& record);

}  // namespace storloom::versions
