#include "commands/search.h"

#include <utility>

#include "commands/result_page.h"
#include "framework/command_context.h"
#include "index/backlinks.h"
#include "index/entity_listing.h"
#include "index/marker.h"
#include "index/search.h"
#include "state/app_state.h"

namespace storloom::commands {
namespace {

constexpr const char* kStillReading =
    "StorLoom is still reading this project. Search will work in a moment.";

json::Value answer(index::Page page) {
  return ResultPage{std::move(page.items), std::move(page.cursor), page.total}.serialize();
}

// Runs `query` on the open project's index under its lock. AppState is held only while the
// handle is copied out.
template <class Query>
std::expected<json::Value, CommandError> on_index(framework::CommandContext& context, Query query) {
  auto project = state::require_project(context.state<state::AppState>("state"));
  if (!project) return std::unexpected(std::move(project.error()));
  auto database = project->index->lock();
  if (!database) return std::unexpected(std::move(database.error()));
  return query(**database);
}

std::expected<json::Value, CommandError> page_or_failure(index::DbResult<index::Page> page) {
  if (!page) return std::unexpected(page.error().to_command_error());
  return answer(std::move(*page));
}

}  // namespace

std::expected<json::Value, CommandError> search_query_command(framework::CommandContext& context) {
  return on_index(context, [&](index::Database& db) -> std::expected<json::Value, CommandError> {
    auto complete = index::is_complete(db);
    if (!complete) return std::unexpected(complete.error().to_command_error());
    if (!*complete) return std::unexpected(CommandError::unavailable("search", kStillReading));
    return page_or_failure(index::search(db, index::read_search_query(context.json("query"))));
  });
}

std::expected<json::Value, CommandError> search_backlinks_command(
    framework::CommandContext& context) {
  const std::string& target = context.text("target");
  const index::ReferencePaging paging = index::read_reference_paging(
      context.optional_number("limit"), context.optional_text("cursor"));
  return on_index(context, [&](index::Database& db) {
    return page_or_failure(index::backlinks(db, target, paging));
  });
}

std::expected<json::Value, CommandError> search_reference_problems_command(
    framework::CommandContext& context) {
  const auto statuses = context.optional_text_list("statuses");
  const index::ReferencePaging paging = index::read_reference_paging(
      context.optional_number("limit"), context.optional_text("cursor"));
  return on_index(context, [&](index::Database& db) {
    return page_or_failure(index::reference_problems(db, statuses, paging));
  });
}

std::expected<json::Value, CommandError> list_entities_command(framework::CommandContext& context) {
  const index::EntityQuery query = index::read_entity_query(context.json("query"));
  return on_index(context, [&](index::Database& db) {
    return page_or_failure(index::list_entities(db, query));
  });
}

}  // namespace storloom::commands
