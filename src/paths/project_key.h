// The identity of a project in per-computer records (backups, the AI agents' settings): the
// manifest's id, so a project keeps its records when its folder moves, else its folder.
// Reads the manifest only; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace storloom::paths {

// The non-empty string "id" of the root's project.storloom.json when the file reads and parses
// as a JSON object; otherwise "folder:" and the root as display text. Never fails.
std::string project_key(const std::filesystem::path& root);

}  // namespace storloom::paths
