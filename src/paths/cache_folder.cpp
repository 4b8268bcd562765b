#include "paths/cache_folder.h"

#include <system_error>

namespace storloom::paths {

std::expected<std::filesystem::path, CommandError> ensure_cache_dir(
    const std::filesystem::path& root) {
  std::filesystem::path folder = root / ".storloom" / "cache";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(CommandError::from_io(error));
  return folder;
}

}  // namespace storloom::paths
