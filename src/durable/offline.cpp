/*
 * Moves offline edits and drafts between the window's JSON and two tables. A write first takes its
 * values out of the argument, filling in defaults, and only then enters the store's lock to run a
 * single upsert keyed by the unit's text. A read goes through one shared row loop, which hands
 * each row to a function that builds its object. Those functions read columns by position, so a
 * SELECT and its function must change together. Deletions are passed on to the code shared with
 * claims.
 */
#include "durable/offline.h"

#include <optional>
#include <string>
#include <utility>

#include "durable/claims.h"
#include "durable/sql.h"

namespace storloom::durable {
namespace {

// An absent text becomes SQL NULL, while an empty one is stored as text. The readers depend on the
// difference: NULL leaves the member out, and "" comes back as "".
void bind_optional(sql::Statement& statement, int index, const std::optional<std::string>& text) {
  if (text) {
    statement.bind(index, *text);
  } else {
    statement.bind_null(index);
  }
}

// Every row of `query` made into one object by `make`, as a JSON array.
std::expected<json::Value, CommandError> list_rows(Store& store, const char* query,
                                                   json::Value (*make)(const sql::Statement& row)) {
  // The lambda may capture the parameters by reference because with_connection runs it before
  // returning. An empty table gives an empty array, not null.
  return store.with_connection<json::Value>(
      [&](sqlite3* db) -> std::expected<json::Value, CommandError> {
        auto select = sql::Statement::prepare(db, query);
        if (!select) return std::unexpected(std::move(select.error()));
        json::Value rows = json::Value::array();
        for (;;) {
          // Two tests follow because the step has three outcomes: a failure, the end, or a row. A
          // failure midway drops the rows gathered so far, so a caller gets no partial list.
          auto row = select->step();
          if (!row) return std::unexpected(std::move(row.error()));
          if (!*row) break;
          // Called before the next step, since the columns belong to the current row only.
          rows.push_back(make(*select));
        }
        return rows;
      });
}

json::Value offline_edit_object(const sql::Statement& row) {
  json::Value edit = json::Value::object();
  edit["unit"] = parse_or_null(row.column_text(0));
  edit["reserved"] = row.column_int64(1) != 0;
  edit["revision"] = row.column_text(2).value_or("");
  // NULL here means that the first record of this unit had no base revision.
  if (auto base = row.column_text(3)) edit["baseRevision"] = std::move(*base);
  edit["editedAt"] = row.column_int64(4);
  return edit;
}

json::Value draft_object(const sql::Statement& row) {
  json::Value draft = json::Value::object();
  draft["unit"] = parse_or_null(row.column_text(0));
  draft["owner"] = parse_or_null(row.column_text(1));
  draft["cause"] = row.column_text(2).value_or("");
  draft["capturedAt"] = row.column_int64(3);
  if (auto revision = row.column_text(4)) draft["revision"] = std::move(*revision);
  // Unlike unit and owner, a content that does not parse is left out rather than read as null:
  // null is a content the window may have kept on purpose.
  if (auto content = row.column_text(5)) {
    // The stored text null parses, so it yields a content member holding null, whereas SQL NULL
    // never reaches this line and yields no member.
    if (auto parsed = json::parse_strict(*content)) draft["content"] = std::move(*parsed);
  }
  return draft;
}

}  // namespace

std::expected<json::Value, CommandError> offline_edits_json(Store& store) {
  // Edits with equal times have no fixed order between them.
  return list_rows(store,
                   "SELECT unit_json, reserved, revision, base_revision, edited_at "
                   "FROM offline_edits ORDER BY edited_at ASC",
                   offline_edit_object);
}

std::expected<void, CommandError> record_offline_edit(Store& store, const json::Value& edit,
                                                      std::int64_t now) {
  const json::Value& fields = object_or_empty(edit);
  // A missing unit counts as null, so all edits without a unit share one row.
  const std::string key = unit_key(member_or_null(fields, "unit"));
  const json::Value reserved = member_or_null(fields, "reserved");
  // The type is tested before the value is taken, so a number 1 or a string "true" is stored as 0.
  const std::int64_t reserved_flag = reserved.is_boolean() && reserved.get<bool>() ? 1 : 0;
  const std::string revision = json::text_member(fields, "revision").value_or("");
  const std::optional<std::string> base_revision = json::text_member(fields, "baseRevision");
  const std::int64_t edited_at = int64_member(fields, "editedAt").value_or(now);

  // For example, a record with revision "b" and base "a", followed by one with revision "c" and
  // base "b", leaves revision "c" and base "a". Clearing the unit removes the row, so the next
  // record sets a fresh base.
  return store.with_connection<void>([&](sqlite3* db) -> std::expected<void, CommandError> {
    // The base revision is not among the replaced columns: repeated edits of one unit keep the
    // revision the offline editing started from.
    auto upsert = sql::Statement::prepare(
        db,
        "INSERT INTO offline_edits (unit, unit_json, reserved, revision, base_revision, "
        "edited_at) VALUES (?1, ?1, ?2, ?3, ?4, ?5) ON CONFLICT (unit) DO UPDATE SET "
        "reserved = excluded.reserved, revision = excluded.revision, "
        "edited_at = excluded.edited_at");
    if (!upsert) return std::unexpected(std::move(upsert.error()));
    // The key fills both unit and unit_json through ?1. Bind results aren't checked here because
    // run reports a failed one.
    upsert->bind(1, key).bind(2, reserved_flag).bind(3, revision);
    bind_optional(*upsert, 4, base_revision);
    upsert->bind(5, edited_at);
    return upsert->run();
  });
}

std::expected<void, CommandError> clear_offline_edits(Store& store, const json::Value& units) {
  return delete_units(store, UnitTable::kOfflineEdits, units);
}

std::expected<json::Value, CommandError> drafts_json(Store& store) {
  return list_rows(store,
                   "SELECT unit_json, owner_json, cause, captured_at, revision, content "
                   "FROM drafts ORDER BY captured_at ASC",
                   draft_object);
}

std::expected<void, CommandError> put_draft(Store& store, const json::Value& draft,
                                            std::int64_t now) {
  const json::Value& fields = object_or_empty(draft);
  const std::string key = unit_key(member_or_null(fields, "unit"));
  // A missing owner is stored as the JSON text of null, not as SQL NULL, which the NOT NULL column
  // would refuse.
  const std::string owner = json::value_to_string(member_or_null(fields, "owner"));
  const std::string cause = json::text_member(fields, "cause").value_or("offline-edit");
  const std::int64_t captured_at = int64_member(fields, "capturedAt").value_or(now);
  const std::optional<std::string> revision = json::text_member(fields, "revision");
  std::optional<std::string> content;
  // Looked up with find because member_or_null would make a missing content and a null one look
  // the same, and the two are stored differently.
  if (auto it = fields.find("content"); it != fields.end()) content = json::value_to_string(*it);

  return store.with_connection<void>([&](sqlite3* db) -> std::expected<void, CommandError> {
    auto upsert = sql::Statement::prepare(
        db,
        "INSERT INTO drafts (unit, unit_json, owner_json, cause, captured_at, revision, content) "
        "VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (unit) DO UPDATE SET "
        "owner_json = excluded.owner_json, cause = excluded.cause, "
        "captured_at = excluded.captured_at, revision = excluded.revision, "
        "content = excluded.content");
    if (!upsert) return std::unexpected(std::move(upsert.error()));
    upsert->bind(1, key).bind(2, owner).bind(3, cause).bind(4, captured_at);
    bind_optional(*upsert, 5, revision);
    bind_optional(*upsert, 6, content);
    return upsert->run();
  });
}

std::expected<void, CommandError> delete_draft(Store& store, const json::Value& unit) {
  // Wrapped in an array because delete_units takes a list. Passed bare, a unit that is an object
  // would delete nothing, and one that is itself an array would be taken for several units.
  json::Value units = json::Value::array();
  units.push_back(unit);
  return delete_units(store, UnitTable::kDrafts, units);
}

}  // namespace storloom::durable
