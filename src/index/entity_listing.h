// The entity listing: one page of the index's `entities` table with its total, filtered by
// template, update time, partition or anchor, each row carrying the few template-dependent facts
// a list shows (a colour, a cue name, an avatar picture) looked up through keys the window names.
//
// Answered from the index alone; no entity file is opened. The caller holds the project's index
// lock across the whole of `list_entities`, so the total and the page see the same rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/database.h"
#include "index/query_page.h"
#include "json/json.h"

namespace storloom::index {

inline constexpr std::int64_t kListingDefaultLimit = 100;
inline constexpr std::int64_t kListingMaxLimit = 500;

// The "query" argument as read: malformed members are ignored or take their defaults.
struct EntityQuery {
  // Distinct template ids in first-seen order; empty keeps every template.
  std::vector<std::string> templates;
  std::optional<std::int64_t> updated_since;
  std::optional<std::string> partition;
  struct Anchor {
    std::string graph;
    std::string node;
  };
  std::optional<Anchor> anchor;
  std::int64_t limit = kListingDefaultLimit;
  std::int64_t offset = 0;
  // Template id to {"colours", "cue", "avatar"}; null when not an object.
  json::Value summary_keys;
};

EntityQuery read_entity_query(const json::Value& query);

// One `entities` row as the listing selects it. `properties` is the column's text as the
// statement holds it, valid until the statement steps on.
struct EntityRow {
  std::string id;
  std::string template_id;
  std::string display_name;
  std::string partition;
  std::string revision;
  std::int64_t updated_at = 0;
  std::optional<std::string> technical_name;
  std::string_view properties;
};

// A picture given as a PNG or JPEG data URL of plain Base64, 22 to 32000 characters long.
bool is_avatar_data_url(std::string_view text);

// The listing item of one row: its plain members and the summary facts its template's keys find.
json::Value entity_listing(EntityRow row, const json::Value& summary_keys);

// The page, ordered by id, with the total of matching rows; a cursor while more rows remain.
DbResult<Page> list_entities(Database& db, const EntityQuery& query);

}  // namespace storloom::index
