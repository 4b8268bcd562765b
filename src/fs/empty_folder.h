// Whether a folder holds nothing but dot-names (".DS_Store", ".git", ...).
#pragma once

#include <expected>
#include <filesystem>

#include "error/command_error.h"

namespace storloom::fs {

// True when every entry's name begins with "." or there is none; a folder or entry that cannot
// be read answers CommandError::from_io.
std::expected<bool, CommandError> is_empty_folder(const std::filesystem::path& folder);

}  // namespace storloom::fs
