// Backlinks and reference problems: what refers to an entity, and which references lead nowhere.
//
// References are the `refs` rows the ingest derives from project files. Whether one resolves is
// decided when the question is asked, from the `entities` table at that moment, so deleting or
// creating an entity changes the answers at once. The caller holds the project's index lock for
// the whole of each query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/database.h"
#include "index/query_page.h"

namespace storloom::index {

inline constexpr std::int64_t kReferencesDefaultLimit = 100;
inline constexpr std::int64_t kReferencesMaxLimit = 500;

// The paging arguments of both queries, as the argument reader gave them (a limit is a
// non-negative whole number; anything else was refused before).
struct ReferencePaging {
  std::int64_t limit = kReferencesDefaultLimit;
  std::int64_t offset = 0;
};
ReferencePaging read_reference_paging(std::optional<std::int64_t> limit,
                                      const std::optional<std::string>& cursor);

// The next status at or after `position` that is not exactly "ok", moving `position` past it;
// none at the end.
std::optional<std::string_view> next_reference_problem(const std::vector<std::string>& statuses,
                                                       std::size_t& position);

// What refers to `target`, ordered by referring unit, property and origin. A cursor whenever the
// page is full; never a total.
DbResult<Page> backlinks(Database& db, std::string_view target, const ReferencePaging& paging);

// References whose target entity does not exist, in the same order. `statuses` keeps only the
// problems of those statuses; none (or only "ok") keeps every problem.
DbResult<Page> reference_problems(Database& db,
                                  const std::optional<std::vector<std::string>>& statuses,
                                  const ReferencePaging& paging);

}  // namespace storloom::index
