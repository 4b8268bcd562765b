/*
 * Takes the manifest's id as the project's key, falling back to the folder path when the id is
 * missing or empty.
 */
#include "paths/project_key.h"

#include <optional>

#include "paths/project_info.h"
#include "text/utf8.h"

namespace storloom::paths {

std::string project_key(const std::filesystem::path& root) {
  std::optional<ProjectInfo> info = read_project_info(root);
  if (info && info->id && !info->id->empty()) return *info->id;
  return "folder:" + text::utf8_lossy(root.native());
}

}  // namespace storloom::paths
