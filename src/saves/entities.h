// Entities: finding an entity's file through the index, saving and deleting entities, and
// arranging a template's page.
//
// An entity is saved at `entities/<template>/<shard>/<id>.json`, built from its own "template"
// and "id"; deleting finds the file through the index, never from the id. A new entity is
// appended to its page's order file when that file exists; a deleted one is taken out of it
// (pages/page_order.h). Order files are not re-indexed here: the folder watcher reads them a
// moment later.
//
// Locks: save_entity and arrange_page copy the project out with state::require_project and
// then hold state::WRITE_LOCK to their end. delete_entity looks the path up under the
// AppState project lock (taking the index lock inside it), releases it, and only then takes
// the write lock. The index lock is always taken inside the write lock, never the reverse.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"
#include "fs/revision.h"
#include "index/project_index.h"
#include "json/json.h"
#include "state/app_state.h"

namespace storloom::saves {

// The entity file's project-relative path from the index's entities table. A poisoned index
// lock: "internal"; no row, or any database failure: "not-found" with subject
// {"kind": "entity", "id"}.
std::expected<std::string, CommandError> entity_path(index::ProjectIndex& index,
                                                     std::string_view id);

// A malformed entity (no text "id" or "template", or either no file name) is refused before
// the open project is even looked at.
std::expected<fs::SaveReceipt, CommandError> save_entity(
    state::AppState& state, const json::Value& entity, const std::optional<std::string>& expected);

std::expected<void, CommandError> delete_entity(state::AppState& state, std::string_view id,
                                                const std::optional<std::string>& expected);

// Writes the page's new order; the receipt's revision is the order file's token as written.
std::expected<fs::SaveReceipt, CommandError> arrange_page(
    state::AppState& state, std::string_view template_id, const std::vector<std::string>& entities,
    const std::optional<std::string>& expected);

}  // namespace storloom::saves
