// The project's hidden cache folder, .storloom/cache: what lives there (the index, the versions
// scan cache) can be deleted at any time and is made again.
#pragma once

#include <expected>
#include <filesystem>

#include "error/command_error.h"

namespace storloom::paths {

// Creates root/.storloom/cache with its missing parents (0777 less the mask) and answers its
// path; CommandError::from_io when it cannot be made.
std::expected<std::filesystem::path, CommandError> ensure_cache_dir(
    const std::filesystem::path& root);

}  // namespace storloom::paths
