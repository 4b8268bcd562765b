/*
 * Walks the folder's entries and stops at the first whose name has no leading dot.
 */
#include "fs/empty_folder.h"

#include <system_error>

namespace storloom::fs {

std::expected<bool, CommandError> is_empty_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return std::unexpected(CommandError::from_io(error));
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (!it->path().filename().native().starts_with('.')) return false;
  }
  // A failed increment also becomes the end iterator, so only this check tells it from a finished
  // listing.
  if (error) return std::unexpected(CommandError::from_io(error));
  return true;
}

}  // namespace storloom::fs
