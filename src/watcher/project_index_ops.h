// The watcher's handler on the open project's index: each operation takes the index lock for one
// transaction (a chunk of files) or one query at a time, so the handler interleaves with the
// catch-up pass and with commands. A chunk that fails as a whole is tried again as `attempts`
// schedules it (index::ingest::attempt_again); the project's closing ends a pause between tries
// at once, so the session's drop, which joins the watcher, is not held up by it.
#pragma once

#include <filesystem>
#include <memory>

#include "index/index_ops.h"
#include "index/project_index.h"
#include "watcher/handle_events.h"

namespace storloom::watcher {

IndexOps project_index_ops(std::shared_ptr<index::ProjectIndex> index, std::filesystem::path root,
                           index::ingest::AttemptSettings attempts = {});

}  // namespace storloom::watcher
