// The watcher's handler on the open project's index: each operation takes the index lock for one
// transaction (a chunk of files) or one query at a time, so the handler interleaves with the
// catch-up pass and with commands.
#pragma once

#include <filesystem>
#include <memory>

#include "index/project_index.h"
#include "watcher/handle_events.h"

namespace storloom::watcher {

IndexOps project_index_ops(std::shared_ptr<index::ProjectIndex> index, std::filesystem::path root);

}  // namespace storloom::watcher
