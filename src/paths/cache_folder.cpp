/*
 * Creates the cache folder by opening the root first and making the relative path beneath that
 * opened root.
 */
#include "paths/cache_folder.h"

#include <system_error>

#include "fs/beneath.h"

namespace storloom::paths {

std::filesystem::path cache_dir_relative() { return std::filesystem::path(".storloom") / "cache"; }

std::expected<std::filesystem::path, CommandError> ensure_cache_dir(
    const std::filesystem::path& root) {
  auto base = fs::open_root_folder(root);
  if (!base) return std::unexpected(CommandError::from_io(base.error()));
  auto made = fs::open_folder_beneath(base->get(), cache_dir_relative(), true);
  if (!made) return std::unexpected(CommandError::from_io(made.error()));
  // Built from the root as given, so a relative root gives a relative answer.
  return root / cache_dir_relative();
}

}  // namespace storloom::paths
