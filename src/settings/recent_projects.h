// The recent-projects list: recent-projects.json in the application's data folder, newest first.
//
// No lock guards the file: every operation reads and writes it whole, each write is atomic, and
// of two operations at once the later write wins. May run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"
#include "framework/app.h"
#include "json/json.h"

namespace storloom::settings {

// One entry; the fields in the order of the keys written.
struct RecentProject {
  std::string path;
  std::string name;
  std::optional<std::string> id;
  bool studio = false;
  std::int64_t opened_at = 0;
  // The folder could not be read at the last refresh; written only when true.
  bool unavailable = false;
  // Kept as read; nothing here sets them.
  std::optional<std::string> story_type;
  std::optional<std::int64_t> edited_at;

  friend bool operator==(const RecentProject&, const RecentProject&) = default;
};

// <data folder>/recent-projects.json, or "unavailable" (subsystem "install.recents").
std::expected<std::filesystem::path, CommandError> recent_projects_file(const framework::App& app);

// The list in the file; a missing, unreadable or malformed file (one bad entry is enough) reads
// as empty, and so does a pipe, socket or device under the name (never waited on). Never fails.
std::vector<RecentProject> read_recent_projects(const std::filesystem::path& file);
// Creates the data folder when missing and writes the list atomically.
std::expected<void, CommandError> write_recent_projects(const std::filesystem::path& file,
                                                        const std::vector<RecentProject>& list);

// The file's text: an indented array, members in record order, no final line break; "[]" when
// empty.
std::string recent_projects_text(const std::vector<RecentProject>& list);
// The compact JSON text of the list, keys in the file's order and with the same omissions.
std::string recent_projects_compact(const std::vector<RecentProject>& list);

// Puts the folder first (its canonical path when it can be made), read from its manifest. A
// folder without a readable manifest adds nothing; the list is written back as read.
std::expected<void, CommandError> remember_recent_project(const framework::App& app,
                                                          std::string_view folder);
// Reads every entry's folder again: names, ids and studio marks refreshed, entries on unmounted
// removable volumes (and unreadable folders) kept as unavailable, vanished ones dropped; sorted
// newest first. Written back only when something changed.
std::expected<std::vector<RecentProject>, CommandError> refresh_recent_projects(
    const framework::App& app);
// Removes every entry whose path text is exactly `path`; writes only when something changed.
std::expected<void, CommandError> forget_recent_project(const framework::App& app,
                                                        std::string_view path);

}  // namespace storloom::settings
