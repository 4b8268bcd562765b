// Text tests that tell project files from the project's own bookkeeping. They work on
// project-relative paths with "/" separators, compare bytes and touch no file.
#pragma once

#include <string_view>

namespace storloom::paths {

// The state folder ".storloom" at the top of the project, or anything below it.
bool is_state_path(std::string_view relative);
// A ".json" file outside the state folder and outside "audio/". Other folders (versions/) are
// left for the caller to exclude.
bool is_project_json_file(std::string_view relative);
// Every part is non-empty and does not begin with ".": no hidden names, no empty parts.
bool is_visible_path(std::string_view relative);

}  // namespace storloom::paths
