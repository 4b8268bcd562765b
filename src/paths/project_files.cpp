#include "paths/project_files.h"

#include <cstddef>

namespace storloom::paths {

bool is_state_path(std::string_view relative) {
  return relative == ".storloom" || relative.starts_with(".storloom/");
}

bool is_project_json_file(std::string_view relative) {
  return !is_state_path(relative) && !relative.starts_with("audio/") && relative.ends_with(".json");
}

bool is_visible_path(std::string_view relative) {
  std::size_t start = 0;
  while (true) {
    std::size_t slash = relative.find('/', start);
    std::string_view part = relative.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part.front() == '.') return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace storloom::paths
