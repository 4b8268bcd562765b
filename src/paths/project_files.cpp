#include "paths/project_files.h"

#include <cstddef>

#include "paths/units.h"

namespace storloom::paths {
namespace {

// The top-level folders no writer may write into: the state folder and the versions store.
bool is_reserved_top(std::string_view part) { return part == ".storloom" || part == "versions"; }

// The first part of the path that names something: "/" and "\\" both separate, and empty and "."
// parts are passed over; "" when there is none.
std::string_view first_named_part(std::string_view relative) {
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") return part;
    start = end + 1;
  }
  return {};
}

}  // namespace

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

bool may_write(std::string_view relative, WritePolicy policy) {
  if (policy == WritePolicy::kRestore) return !is_reserved_top(first_named_part(relative));
  if (relative.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  // No empty part (so no leading "/"), no hidden part (so not in ".storloom"), no "." or "..".
  if (!is_visible_path(relative)) return false;
  const std::string_view top = relative.substr(0, relative.find('/'));
  if (is_reserved_top(top)) return false;
  if (policy == WritePolicy::kBundle) return top != "audio" && relative.ends_with(".json");
  return relative == kManifestPath || relative == "naming.storloom.json" || names_unit(relative);
}

}  // namespace storloom::paths
