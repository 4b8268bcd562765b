/*
 * Answers two paged questions about the refs table: which rows point at a target, and which rows
 * point at an entity that is not there. Each query binds its values and hands the statement to
 * read_page, which steps it and lets a small callback turn the current row into a JSON item
 * through backlink(). The status is worked out inside the SQL, so no second lookup follows.
 */
#include "index/backlinks.h"

#include "json/json.h"

namespace storloom::index {
namespace {

// backlinks() reads these columns by position, so their order here and the indexes there must
// change together.
constexpr const char* kBacklinksSql =
    "SELECT source_unit, source_label, property, CASE WHEN EXISTS (SELECT 1 FROM entities WHERE "
    "entities.id = refs.target_entity) THEN 'ok' ELSE 'broken' END, origin FROM refs WHERE "
    "target_entity = ?1 ORDER BY source_unit, property, origin LIMIT ?2 OFFSET ?3";

// The inner select gives the computed status a name the outer WHERE can filter on. ?1 switches the
// list in ?2 on or off. As the status can be just 'ok' or 'broken', a non-empty list without
// 'broken' selects nothing.
constexpr const char* kProblemsSql =
    "SELECT source_unit, source_label, property, target_entity, status, origin FROM ( SELECT "
    "source_unit, source_label, property, target_entity, origin, CASE WHEN EXISTS (SELECT 1 FROM "
    "entities WHERE entities.id = refs.target_entity) THEN 'ok' ELSE 'broken' END AS status FROM "
    "refs) WHERE status <> 'ok' AND (?1 = 0 OR status IN (SELECT value FROM json_each(?2))) "
    "ORDER BY source_unit, property, origin LIMIT ?3 OFFSET ?4";

// A column holding JSON text, or null when it is not valid JSON.
json::Value parsed(std::string_view text) {
  auto value = json::parse_strict(text);
  return value ? std::move(*value) : json::Value(nullptr);
}

json::Value backlink(std::string target, std::string property, std::string_view origin,
                     std::string_view unit, std::string label, std::string status) {
  json::Value reference = json::Value::object();
  reference["target"] = std::move(target);
  reference["property"] = std::move(property);
  reference["origin"] = parsed(origin);
  json::Value item = json::Value::object();
  item["reference"] = std::move(reference);
  item["unit"] = parsed(unit);
  item["label"] = std::move(label);
  item["status"] = std::move(status);
  return item;
}

// A failed step drops the rows gathered so far and returns the error alone.
template <class ReadRow>
DbResult<Page> read_page(Statement& statement, const ReferencePaging& paging, ReadRow read_row) {
  Page page;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    page.items.push_back(read_row(statement));
  }
  // A full page gets a cursor even if nothing follows: with a limit of 100 and exactly 100 rows,
  // the next page is empty and carries no cursor.
  if (static_cast<std::int64_t>(page.items.size()) == paging.limit) {
    page.cursor = next_cursor(paging.offset, paging.limit);
  }
  return page;
}

}  // namespace

// Absent arguments keep the struct's defaults; a limit of 900 becomes 500 and one of 0 becomes 1.
ReferencePaging read_reference_paging(std::optional<std::int64_t> limit,
                                      const std::optional<std::string>& cursor) {
  ReferencePaging paging;
  if (limit) paging.limit = clamp_limit(*limit, 1, kReferencesMaxLimit);
  if (cursor) paging.offset = cursor_offset(*cursor);
  return paging;
}

// The answer is a view into `statuses`, so the vector must outlive it and stay unchanged
// meanwhile.
std::optional<std::string_view> next_reference_problem(const std::vector<std::string>& statuses,
                                                       std::size_t& position) {
  while (position < statuses.size()) {
    const std::string& status = statuses[position++];
    if (status != "ok") return status;
  }
  return std::nullopt;
}

DbResult<Page> backlinks(Database& db, std::string_view target, const ReferencePaging& paging) {
  auto statement = db.prepare(kBacklinksSql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, target).bind(2, paging.limit).bind(3, paging.offset);
  const std::string requested(target);
  return read_page(*statement, paging, [&](const Statement& row) {
    return backlink(requested, row.text(2), row.text_view(4), row.text_view(0), row.text(1),
                    row.text(3));
  });
}

DbResult<Page> reference_problems(Database& db,
                                  const std::optional<std::vector<std::string>>& statuses,
                                  const ReferencePaging& paging) {
  // With "ok" left out, {"ok", "broken"} keeps just "broken", while {"ok"} leaves the array empty,
  // which binds ?1 as 0 and turns the status filter off.
  json::Value kept = json::Value::array();
  if (statuses) {
    std::size_t position = 0;
    while (auto status = next_reference_problem(*statuses, position)) {
      kept.push_back(std::string(*status));
    }
  }
  auto statement = db.prepare(kProblemsSql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, std::int64_t{kept.empty() ? 0 : 1})
      .bind(2, json::value_to_string(kept))
      .bind(3, paging.limit)
      .bind(4, paging.offset);
  return read_page(*statement, paging, [](const Statement& row) {
    return backlink(row.text(3), row.text(2), row.text_view(5), row.text_view(0), row.text(1),
                    row.text(4));
  });
}

}  // namespace storloom::index
