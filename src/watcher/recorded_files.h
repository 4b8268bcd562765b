// The index's record of the files it has read (`files` rows), as the watcher needs it: what was
// below a folder that left the project, and everything for the re-walk after an overflow.
//
// The caller holds the connection (the project's index lock).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "index/database.h"

namespace storloom::watcher {

// Path to revision of every `files` row below the project-relative `folder` ("" for all rows).
index::DbResult<std::map<std::string, std::string>> recorded_files(index::Database& db,
                                                                   std::string_view folder);

}  // namespace storloom::watcher
