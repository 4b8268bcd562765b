/*
 * Keeps claims on units in a database table, each with a lease, a holder and an expiry time, and
 * deletes rows by unit from that table and two others. The key is the unit's JSON text, built by
 * unit_key both when a claim is recorded and when rows are deleted, so the two must agree exactly.
 * Incoming JSON is read leniently, with defaults for missing fields, before the SQL runs inside
 * with_connection.
 */
#include "durable/claims.h"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "durable/sql.h"

namespace storloom::durable {

// Units match only if their text is identical: {"id":1} and {"id":1,"x":null} are different keys.
std::string unit_key(const json::Value& unit) { return json::value_to_string(unit); }

// Returns a reference to the argument itself when it is an object, so the result must not outlive
// it. The static empty object keeps the other case valid.
const json::Value& object_or_empty(const json::Value& argument) {
  static const json::Value kEmpty = json::Value::object();
  return argument.is_object() ? argument : kEmpty;
}

json::Value member_or_null(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? json::Value(nullptr) : *it;
}

std::optional<std::int64_t> int64_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Tested before the signed case, because a value above the int64 maximum would turn negative in
  // the cast. 9223372036854775808 therefore counts as absent.
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // Fractions, strings and other kinds count as absent too, even 5.0 or "5".
  return std::nullopt;
}

json::Value parse_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  // Text that does not parse reads as null, so one damaged column does not fail the whole list.
  auto parsed = json::parse_strict(*text);
  return parsed ? std::move(*parsed) : json::Value(nullptr);
}

std::expected<void, CommandError> delete_units(Store& store, UnitTable table,
                                               const json::Value& units) {
  // SQL parameters can stand for values but not for table names, so each table has its own fixed
  // statement.
  const char* statement = nullptr;
  switch (table) {
    case UnitTable::kClaims:
      statement = "DELETE FROM claims WHERE unit = ?1";
      break;
    case UnitTable::kOfflineEdits:
      statement = "DELETE FROM offline_edits WHERE unit = ?1";
      break;
    case UnitTable::kDrafts:
      statement = "DELETE FROM drafts WHERE unit = ?1";
      break;
  }
  std::vector<std::string> keys;
  // Anything but an array yields no keys: nothing is deleted and the call can still succeed.
  if (units.is_array()) {
    for (const auto& unit : units) keys.push_back(unit_key(unit));
  }
  return store.with_connection<void>([&](sqlite3* db) -> std::expected<void, CommandError> {
    auto remove = sql::Statement::prepare(db, statement);
    if (!remove) return std::unexpected(std::move(remove.error()));
    for (const std::string& key : keys) {
      // One prepared statement serves all keys, and SQLite requires a reset before a statement
      // that has run can be bound again.
      remove->reset();
      remove->bind(1, key);
      if (auto done = remove->run(); !done) return done;
    }
    return {};
  });
}

std::expected<json::Value, CommandError> list_claims(Store& store, std::int64_t now) {
  return store.with_connection<json::Value>(
      [&](sqlite3* db) -> std::expected<json::Value, CommandError> {
        auto select = sql::Statement::prepare(
            db,
            "SELECT unit_json, lease_id, holder_json, acquired_at, expires_at FROM claims "
            "ORDER BY acquired_at ASC");
        if (!select) return std::unexpected(std::move(select.error()));
        json::Value claims = json::Value::array();
        for (;;) {
          auto row = select->step();
          if (!row) return std::unexpected(std::move(row.error()));
          if (!*row) break;
          std::int64_t expires_at = select->column_int64(4);
          // A claim expires at the very moment given: with now at 1000, an expiry of 1000 is
          // skipped and 1001 is listed. Expired rows are left in the table.
          if (expires_at <= now) continue;
          json::Value claim = json::Value::object();
          claim["unit"] = parse_or_null(select->column_text(0));
          claim["leaseId"] = select->column_text(1).value_or("");
          claim["holder"] = parse_or_null(select->column_text(2));
          claim["acquiredAt"] = select->column_int64(3);
          claim["expiresAt"] = expires_at;
          claim["reserved"] = true;
          claims.push_back(std::move(claim));
        }
        return claims;
      });
}

std::expected<void, CommandError> record_claim(Store& store, const json::Value& claim,
                                               std::int64_t now) {
  // A claim that is not an object is treated as having no fields: it is stored under the key null,
  // with an empty lease, acquired now and with expiry 0.
  const json::Value& fields = object_or_empty(claim);
  const json::Value unit = member_or_null(fields, "unit");
  const std::string lease_id = json::text_member(fields, "leaseId").value_or("");
  // A missing holder is stored as the text null, which list_claims parses back to a JSON null.
  const std::string holder = json::value_to_string(member_or_null(fields, "holder"));
  const std::int64_t acquired_at = int64_member(fields, "acquiredAt").value_or(now);
  // No expiry reads back as expired: the store never claims what cannot be shown to be held.
  const std::int64_t expires_at = int64_member(fields, "expiresAt").value_or(0);
  const std::string key = unit_key(unit);

  return store.with_connection<void>([&](sqlite3* db) -> std::expected<void, CommandError> {
    // Recording a unit again replaces its lease, holder and times instead of adding a row. The
    // same text fills unit and unit_json, so unit_json needs no update on conflict.
    auto insert = sql::Statement::prepare(
        db,
        "INSERT INTO claims (unit, unit_json, lease_id, holder_json, acquired_at, expires_at) "
        "VALUES (?1, ?1, ?2, ?3, ?4, ?5) ON CONFLICT (unit) DO UPDATE SET "
        "lease_id = excluded.lease_id, holder_json = excluded.holder_json, "
        "acquired_at = excluded.acquired_at, expires_at = excluded.expires_at");
    if (!insert) return std::unexpected(std::move(insert.error()));
    insert->bind(1, key).bind(2, lease_id).bind(3, holder).bind(4, acquired_at).bind(5, expires_at);
    return insert->run();
  });
}

std::expected<void, CommandError> clear_claims(Store& store, const json::Value& units) {
  return delete_units(store, UnitTable::kClaims, units);
}

}  // namespace storloom::durable
