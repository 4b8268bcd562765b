// What the recent-projects list shows of a project folder, read without opening the project.
//
// Stateless and read-only: may run on any thread; the folder may change while it is read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace storloom::paths {

struct ProjectInfo {
  // The manifest's "name" trimmed of white space; else the folder's own name (a byte that is not
  // UTF-8 shown as U+FFFD); empty only for a root with no last component.
  std::string name;
  // The manifest's "id" when it is a JSON string, exactly as written (an empty string stays).
  std::optional<std::string> id;
  // Whether the studio agreement file exists.
  bool studio = false;

  friend bool operator==(const ProjectInfo&, const ProjectInfo&) = default;
};

// None when the folder cannot be opened as a root, or its manifest cannot be read (it is read
// beneath the root, so a manifest that is a link is not) or parsed.
std::optional<ProjectInfo> read_project_info(const std::filesystem::path& folder);

}  // namespace storloom::paths
