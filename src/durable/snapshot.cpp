/*
 * Keeps one JSON value in a single-row table. Writing turns the value into text and upserts it
 * under the fixed id 1; reading fetches that row and parses the text back.
 */
#include "durable/snapshot.h"

#include <string>
#include <utility>

#include "durable/claims.h"
#include "durable/sql.h"
#include "fs/canonical_json.h"

namespace storloom::durable {

std::expected<json::Value, CommandError> read_snapshot(Store& store) {
  return store.with_connection<json::Value>(
      [](sqlite3* db) -> std::expected<json::Value, CommandError> {
        auto select =
            sql::Statement::prepare(db, "SELECT json FROM permission_snapshot WHERE id = 1");
        if (!select) return std::unexpected(std::move(select.error()));
        auto row = select->step();
        if (!row) return std::unexpected(std::move(row.error()));
        // No row means nothing was ever written, which is an answer and not a failure. A caller
        // can't tell it from a stored null or an unreadable text, as all three give null.
        if (!*row) return json::Value(nullptr);
        return parse_or_null(select->column_text(0));
      });
}

std::expected<void, CommandError> write_snapshot(Store& store, const json::Value& snapshot) {
  // Made before the store's lock is taken: the text does not depend on the store.
  const std::string text = fs::to_pretty_json(snapshot);
  return store.with_connection<void>([&](sqlite3* db) -> std::expected<void, CommandError> {
    // The first write inserts the row and later ones meet the conflict on id 1 and update it. The
    // table's CHECK refuses other ids.
    auto upsert =
        sql::Statement::prepare(db,
                                "INSERT INTO permission_snapshot (id, json) VALUES (1, ?1) "
                                "ON CONFLICT (id) DO UPDATE SET json = excluded.json");
    if (!upsert) return std::unexpected(std::move(upsert.error()));
    upsert->bind(1, text);
    return upsert->run();
  });
}

}  // namespace storloom::durable
