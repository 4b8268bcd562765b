/*
 * One stat call decides, so a dangling link answers false.
 */
#include "fs/folders.h"

#include <sys/stat.h>

namespace storloom::fs {

bool is_folder(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace storloom::fs
