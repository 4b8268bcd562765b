// Which units differ from the last published version, and publishing a chosen set of them as a
// new version.
//
// Locks: status takes none (it copies the project out with state::require_project). Publish
// copies the project out, then holds state::WRITE_LOCK to the end of its body; it takes
// neither the index lock nor AppState's. Files that are no unit (the manifest, recordings,
// pictures...) never show in the status but travel with every publish. Under the lock, before
// it scans, a publish removes the old temporaries a killed process left in the project
// (fs::remove_stale_temporaries).
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "error/command_error.h"
#include "json/json.h"
#include "state/app_state.h"

namespace storloom::saves {

// {connected, incoming, lastPublishedAt?, pending}.
std::expected<json::Value, CommandError> status(state::AppState& state);
// {published, publishedAt, refused, versionId}. `actor` ({displayName, userId}) is recorded as
// the version's author.
std::expected<json::Value, CommandError> publish(state::AppState& state,
                                                 const std::vector<json::Value>& units,
                                                 std::string_view description, json::Value actor);

}  // namespace storloom::saves
