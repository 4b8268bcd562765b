// Text tests that tell project files from the project's own bookkeeping. They work on
// project-relative paths with "/" separators, compare bytes and touch no file.
#pragma once

#include <string_view>

namespace storloom::paths {

// The project's manifest, at the top of every project.
inline constexpr std::string_view kManifestPath = "project.storloom.json";

// The state folder ".storloom" at the top of the project, or anything below it.
bool is_state_path(std::string_view relative);
// A ".json" file outside the state folder and outside "audio/". Other folders (versions/) are
// left for the caller to exclude.
bool is_project_json_file(std::string_view relative);
// Every part is non-empty and does not begin with ".": no hidden names, no empty parts.
bool is_visible_path(std::string_view relative);

// Who asks to write a project file, and so which paths it may name.
enum class WritePolicy {
  // A studio's change: a visible path with no backslash, colon or NUL, outside the top-level
  // "versions", that is the manifest, the naming file or a file that names a unit.
  kStudio,
  // A file of an opened bundle: a visible ".json" path with no backslash, colon or NUL, outside
  // the top-level "versions" and "audio".
  kBundle,
  // A file a restore writes back: any path whose first named part ("/" and "\" both separate;
  // empty and "." parts name nothing) is neither ".storloom" nor "versions". The caller resolves
  // the path inside the project (paths::resolve_in_project) and asks again of the folder it
  // reached.
  kRestore,
};

// Whether StorLoom may write the project-relative path under `policy`. Reads only the text;
// every comparison is of bytes (case counts).
bool may_write(std::string_view relative, WritePolicy policy);

}  // namespace storloom::paths
