// Full-text search over the index's `search_index` table: one page of hits, best matches first.
//
// Every row of the table is a searchable thing (an entity, a card, a line of a script). A search
// with words keeps the rows whose title or body hold every word as a word prefix, ordered by
// bm25; a search without words lists rows by title. The caller holds the project's index lock
// for the whole of `search`, and has checked the completeness marker first.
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

inline constexpr std::int64_t kSearchDefaultLimit = 50;
inline constexpr std::int64_t kSearchMaxLimit = 200;

// The "query" argument as read: malformed members take their defaults.
struct SearchQuery {
  // Trimmed of white space at both ends.
  std::string text;
  // Distinct kind names in first-seen order; empty keeps every kind.
  std::vector<std::string> kinds;
  std::int64_t limit = kSearchDefaultLimit;
  std::int64_t offset = 0;
};

// Reads "text", "kinds", "limit" and "cursor" of the argument; anything but an object gives
// every default.
SearchQuery read_search_query(const json::Value& query);

// One result row, as the search statement selects it.
struct SearchRow {
  std::string kind;
  std::string title;
  std::optional<std::string> location;
  std::string partition;
  std::string snippet;
  // Null when the column held no number.
  std::optional<double> score;
  std::string body;
  std::optional<std::string> context;
  // The display name of the scene entity the context names, when there is one.
  std::optional<std::string> scene_name;
};

// The window of at most 240 characters around the first of the words that occurs in the body,
// marked with "…" where text is left out. Words are lowercased; empty ones are skipped.
std::string snippet_window(std::string_view body, const std::vector<std::string>& lowered);

// The hit the window receives for one row.
json::Value search_hit(const SearchRow& row, const std::vector<std::string>& lowered);

// Runs the search. A cursor is set whenever the page is full; never a total.
DbResult<Page> search(Database& db, const SearchQuery& query);

}  // namespace storloom::index
