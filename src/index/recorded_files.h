// The index's record of the files it has read (`files` rows): what was below a folder that left
// the project, and everything, for the watcher's re-walk and the catch-up pass.
//
// The caller holds the connection (the project's index lock).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "index/database.h"

namespace storloom::index {

// Path to revision of every `files` row below the project-relative `folder` ("" for all rows).
DbResult<std::map<std::string, std::string>> recorded_files(Database& db, std::string_view folder);

// Calls `visit(path, revision)` for each of those rows, in no particular order; the texts last
// until `visit` returns.
DbResult<void> visit_recorded_files(
    Database& db, std::string_view folder,
    const std::function<void(std::string_view path, std::string_view revision)>& visit);

}  // namespace storloom::index
