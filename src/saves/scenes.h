// Flows kept as a scene folder `graphs/<id>/`: reading the folder and the whole save of one.
//
// The window tries the folder form of a flow first and falls back to the one-file commands when
// these answer "not-found". A write names each file by its project-relative path; only the
// folder's loose file and its sequence files may be named, and each is written, swept against,
// counted in the revision and indexed under its normalised path ("/" separators), whatever
// separators the window used.
//
// Locks: read_scene holds the AppState project lock for its whole body. write_scene copies the
// project out with state::require_project, then holds state::WRITE_LOCK to its end; each
// index update takes the index lock inside it, one transaction per file.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"
#include "fs/revision.h"
#include "json/json.h"
#include "paths/scene_folder.h"
#include "state/app_state.h"

namespace storloom::saves {

// {"files": [{"relative", "value"}...], "revision"} of the scene folder.
std::expected<json::Value, CommandError> read_scene(state::AppState& state, std::string_view id);

// Writes the scene's files, removes the folder's other regular files, reads each written file
// into the index and retires a one-file copy of the flow. Each path is resolved once, and each
// file is indexed with the token the write read for the receipt. Refused before anything is
// written: an id that is no file name, a file that is not this scene's, and a flow kept only as
// one file ("not-found", so the window saves it as a document).
std::expected<fs::SaveReceipt, CommandError> write_scene(
    state::AppState& state, std::string_view id, std::vector<paths::DirFile> files,
    const std::optional<std::string>& expected);

}  // namespace storloom::saves
