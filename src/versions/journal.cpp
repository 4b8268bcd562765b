#include "versions/journal.h"

#include <sys/types.h>

#include <system_error>

#include "fs/atomic_file.h"
#include "fs/beneath.h"
#include "fs/file_ops.h"
#include "fs/regular_file.h"
#include "text/utf8.h"

namespace storloom::versions {
namespace {

namespace stdfs = std::filesystem;

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The whole file, or none when it does not exist.
std::expected<std::optional<std::string>, CommandError> read_list_file(const stdfs::path& file) {
  auto content = fs::read_regular(file);
  if (!content) {
    if (content.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(CommandError::from_io(content.error()));
  }
  return std::move(*content);
}

template <class Record, class Parse>
std::expected<std::vector<Record>, CommandError> read_list(const stdfs::path& file, Parse parse) {
  auto content = read_list_file(file);
  if (!content) return std::unexpected(std::move(content.error()));
  std::vector<Record> records;
  if (!*content) return records;
  const auto [complete, rest] = split_complete_lines(**content);
  if (!text::is_valid_utf8(complete)) return std::unexpected(unreadable_versions_error());
  std::size_t start = 0;
  while (start < complete.size()) {
    const std::size_t end = complete.find('\n', start);
    const std::string_view line = complete.substr(start, end - start);
    start = end + 1;
    if (is_blank(line)) continue;
    auto record = parse(line);
    if (!record) return std::unexpected(unreadable_versions_error());
    records.push_back(std::move(*record));
  }
  if (rest) {
    if (auto record = parse(*rest)) records.push_back(std::move(*record));
  }
  return records;
}

// The list is made and opened through the descriptor of the store's folder, which is made and
// opened beneath the project root (the folder `versions` is in) without following a link: a link
// at `versions` or at the list fails the append (ELOOP) before anything is written, and nothing is
// made where it leads; a pipe or anything else but a regular file under the list's name is refused
// without waiting on it. After the open the path must still lead, link-free, to the file opened,
// so an append to a folder moved away since fails before it writes.
std::expected<void, CommandError> append_line(const stdfs::path& versions,
                                              std::string_view file_name, std::string line,
                                              bool (*parses)(std::string_view)) {
  auto folder = fs::HeldFolder::open(versions.parent_path(), versions.filename());
  if (!folder) return std::unexpected(CommandError::from_io(folder.error()));
  line += '\n';

  fs::FileOps& ops = fs::file_ops();
  auto opened = ops.open_append(folder->fd(), std::string(file_name), 0666);
  if (!opened) return std::unexpected(CommandError::from_io(opened.error()));
  const fs::Descriptor closing(*opened);
  if (std::error_code moved = folder->still_holds(file_name, *opened)) {
    return std::unexpected(CommandError::from_io(moved));
  }

  std::string content;
  auto list = fs::open_regular_beneath(folder->fd(), std::string(file_name));
  std::error_code error = list ? fs::read_to_end(list->fd.get(), content) : list.error();
  if (error) return std::unexpected(CommandError::from_io(error));
  const auto [complete, rest] = split_complete_lines(content);
  std::uint64_t length = content.size();
  if (rest && parses(*rest)) {
    line.insert(line.begin(), '\n');
  } else if (rest) {
    // A torn line that does not parse names no version: it is cut away first.
    length = complete.size();
    error = ops.truncate(*opened, static_cast<off_t>(length));
    if (!error) error = fs::flush_all(ops, *opened);
    if (error) return std::unexpected(CommandError::from_io(error));
  }

  error = fs::write_all(ops, *opened, line);
  if (!error) error = fs::flush_all(ops, *opened);
  if (error) {
    // Whatever part of the line reached the file goes again: a failed append names no version.
    if (!ops.truncate(*opened, static_cast<off_t>(length))) (void)fs::flush_all(ops, *opened);
    return std::unexpected(CommandError::from_io(error));
  }
  fs::sync_folder(versions);
  return {};
}

}  // namespace

std::pair<std::string_view, std::optional<std::string_view>> split_complete_lines(
    std::string_view text) {
  const std::size_t last = text.rfind('\n');
  if (last == std::string_view::npos) {
    if (text.empty()) return {text, std::nullopt};
    return {std::string_view(), text};
  }
  const std::string_view complete = text.substr(0, last + 1);
  if (last + 1 == text.size()) return {complete, std::nullopt};
  return {complete, text.substr(last + 1)};
}

std::expected<std::vector<Entry>, CommandError> read_journal(const stdfs::path& versions) {
  return read_list<Entry>(versions / kJournalFile, parse_entry);
}

std::expected<std::vector<BeforeRestore>, CommandError> read_restores(const stdfs::path& versions) {
  return read_list<BeforeRestore>(versions / kRestoresFile, parse_before_restore);
}

std::expected<std::optional<Entry>, CommandError> latest_entry(const stdfs::path& versions) {
  auto entries = read_journal(versions);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (entries->empty()) return std::nullopt;
  return std::move(entries->back());
}

VersionState replay_changes(const std::vector<Entry>& entries,
                            const std::optional<std::string>& stop) {
  VersionState state;
  for (const Entry& entry : entries) {
    for (const FileChange& change : entry.changed) {
      if (change.oid) {
        state.insert_or_assign(change.path, *change.oid);
      } else {
        state.erase(change.path);
      }
    }
    if (stop && entry.id == *stop) break;
  }
  return state;
}

std::expected<VersionState, CommandError> state_at(const stdfs::path& versions,
                                                   std::string_view version_id) {
  auto entries = read_journal(versions);
  if (!entries) return std::unexpected(std::move(entries.error()));
  const std::string stop(version_id);
  bool known = false;
  for (const Entry& entry : *entries) known = known || entry.id == stop;
  if (!known) return std::unexpected(unknown_version_error());
  return replay_changes(*entries, stop);
}

std::expected<VersionState, CommandError> published_state(const stdfs::path& versions) {
  auto entries = read_journal(versions);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return replay_changes(*entries);
}

std::expected<void, CommandError> append_json_line(const stdfs::path& versions,
                                                   std::string_view file_name,
                                                   const Entry& record) {
  return append_line(versions, file_name, entry_line(record),
                     [](std::string_view rest) { return parse_entry(rest).has_value(); });
}

std::expected<void, CommandError> append_json_line(const stdfs::path& versions,
                                                   std::string_view file_name,
                                                   const BeforeRestore& record) {
  return append_line(versions, file_name, before_restore_line(record),
                     [](std::string_view rest) { return parse_before_restore(rest).has_value(); });
}

}  // namespace storloom::versions
