// Scripts and flows kept in one file: finding, loading and saving them.
//
// A script lives at `scripts/<id>.script.json`, a flow kept in one file at
// `graphs/<id>.graph.json` (a path no unit names, so the index never holds it). Loading asks
// the index first and falls back to those two paths; saving builds the path from the
// document's "id" and "kind" and checks it against the revision the window last read.
//
// Locks: load_doc holds the AppState project lock for its whole body and takes the index lock
// inside it for one query. save_doc copies the project out with state::require_project, then
// holds state::WRITE_LOCK to its end; the index update takes the index lock inside it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/command_error.h"
#include "fs/revision.h"
#include "json/json.h"
#include "state/app_state.h"

namespace storloom::saves {

// The project-relative path of the document with this id, looked for on disk: the scene folder
// `graphs/<id>` when asked for, then the one-file flow `graphs/<id>.graph.json`, then the script
// `scripts/<id>.script.json`. A candidate that does not resolve inside the project is skipped;
// links are followed. None when nothing is there.
std::optional<std::string> document_on_disk(const std::filesystem::path& root, std::string_view id,
                                            bool with_scene_folder = false);
// "not-found", "That document is not in this project any more." with subject
// {"kind": "document", id}.
CommandError document_gone(std::string_view id);

// {"revision", "value"} of the document with this id.
std::expected<json::Value, CommandError> load_doc(state::AppState& state, std::string_view id);

// Writes the document to its file when the file's token equals `expected` (or without a check
// when `expected` is absent or the file is missing), then reads that file into the index. Bad
// input (no text "id", an id that is no file name, an unknown "kind") is refused before
// anything is written.
std::expected<fs::SaveReceipt, CommandError> save_doc(state::AppState& state,
                                                      const json::Value& document,
                                                      const std::optional<std::string>& expected);

}  // namespace storloom::saves
