// Bringing the open project's index in step with a file a command just changed: one file, one
// transaction, under the project's index lock (taken here, always inside commands::WRITE_LOCK).
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "error/command_error.h"
#include "state/project_index.h"

namespace storloom::commands {

// Reads the file into the index; a poisoned index lock or a database failure is the answer.
std::expected<void, CommandError> update_indexed_file(state::ProjectIndex& index,
                                                      const std::filesystem::path& root,
                                                      std::string_view relative);
// Takes the file out of the index; a path that names no unit is not touched.
std::expected<void, CommandError> forget_indexed_file(state::ProjectIndex& index,
                                                      std::string_view relative);

}  // namespace storloom::commands
