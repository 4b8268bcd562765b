// The project's hidden cache folder, .storloom/cache: what lives there (the index, the versions
// scan cache) can be deleted at any time and is made again.
#pragma once

#include <expected>
#include <filesystem>

#include "error/command_error.h"

namespace storloom::paths {

// ".storloom/cache", relative to a project root.
std::filesystem::path cache_dir_relative();

// Creates root/.storloom/cache with its missing parents (0777 less the mask) beneath the root,
// never through a link (fs/beneath.h), and answers its path; CommandError::from_io when it cannot
// be made (ELOOP for a link at `.storloom` or `cache`).
std::expected<std::filesystem::path, CommandError> ensure_cache_dir(
    const std::filesystem::path& root);

}  // namespace storloom::paths
