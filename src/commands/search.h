// The index's four query commands: full-text search, backlinks, reference problems and the entity
// listing.
//
// Each copies the open project's index handle out of AppState (releasing it at once), then holds
// the index lock for its whole query, so it waits for an ingest transaction in progress and the
// ingest waits for it. Search alone refuses while the index is incomplete (a full read is under
// way); the other three answer from whatever the index holds. Search, backlinks and reference
// problems run on the async pool; the listing runs on the main thread.
#pragma once

#include <expected>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// storloom_search_query: "state", "query" (any JSON value; malformed members take defaults).
std::expected<json::Value, CommandError> search_query_command(CommandContext& context);
// storloom_search_backlinks: "state", "target", "limit" (optional whole number), "cursor".
std::expected<json::Value, CommandError> search_backlinks_command(CommandContext& context);
// storloom_search_reference_problems: "state", "statuses" (optional texts), "limit", "cursor".
std::expected<json::Value, CommandError> search_reference_problems_command(CommandContext& context);
// storloom_list_entities: "state", "query".
std::expected<json::Value, CommandError> list_entities_command(CommandContext& context);

}  // namespace storloom::commands
