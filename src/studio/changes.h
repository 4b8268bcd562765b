// What changed on this computer since the last agreement with the studio, and the texts and
// oids of project files to send. Neither changes a project file; a full changes request may
// rewrite the versions scan cache.
//
// Plain functions; the caller holds AppState's project lock for the whole call.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::studio {

// Null without an agreement, else {changes: [{path, change}]} sorted by path bytes, "added",
// "changed" or "removed" for tracked files only. Without `paths`, the whole project through
// versions::scan_project (its cache spares unchanged files a read); with them, exactly the named
// files that pass the studio path rule and are tracked, each read and hashed.
std::expected<json::Value, CommandError> local_changes(
    const std::filesystem::path& root, const std::optional<std::vector<std::string>>& paths);

// {files: [{path, text, oid}]} in the given order, repeats answered again; nulls for a file that
// is not there. Every path passes check_project_file before anything is read; a file that is not
// UTF-8 fails the whole read.
std::expected<json::Value, CommandError> read_files(const std::filesystem::path& root,
                                                    const std::vector<std::string>& paths);

}  // namespace storloom::studio
