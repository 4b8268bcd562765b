// Which project files a studio may touch, and the checks every studio command runs on what comes
// from or goes to the studio before it changes anything.
//
// The studio path rule is paths::WritePolicy::kStudio: the manifest, the naming file and the files
// that name a unit. Takes, pictures and every other file are not part of a project for the studio.
//
// Plain functions; any thread. Callers hold the open project's lock or work on a folder not yet
// open.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/command_error.h"
#include "paths/project_files.h"

namespace storloom::studio {

inline bool is_project_file(std::string_view path) {
  return paths::may_write(path, paths::WritePolicy::kStudio);
}
// "invalid" "StorLoom will not touch {path}, ..." with the one issue {message, path}.
CommandError refuse_non_project_file(std::string_view path);
// The rule, then paths::resolve_in_project: the absolute path to read or write.
std::expected<std::filesystem::path, CommandError> check_project_file(
    const std::filesystem::path& root, std::string_view path);
// The text must be one strict JSON value (json::parse_strict, the reader of every later load);
// otherwise "invalid" with the one issue {message "not JSON", path}.
std::expected<void, CommandError> require_json_text(std::string_view path, std::string_view text);
// The refusal of a path named twice among writes and removals, or among a clone's files.
CommandError named_twice(std::string_view path);

// The oid of the file at `path` now; none when nothing is there.
std::expected<std::optional<std::string>, CommandError> current_oid_at(
    const std::filesystem::path& root, std::string_view path);
// Removes the empty folders a removed file leaves, deepest first, never the top-level folder of
// the path; stops at the first that cannot be resolved, is not empty or cannot be removed.
void remove_empty_parents(const std::filesystem::path& root, std::string_view path);

}  // namespace storloom::studio
