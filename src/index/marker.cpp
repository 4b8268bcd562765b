/*
 * Tests, writes and deletes one `meta` row, each with a single statement whose database error goes
 * back to the caller.
 */
#include "index/marker.h"

namespace storloom::index {

DbResult<bool> is_complete(Database& db) {
  auto statement = db.prepare("SELECT EXISTS (SELECT 1 FROM meta WHERE key = 'complete')");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // EXISTS gives one row holding 0 or 1, so a missing marker shows in the column, not as a missing
  // row.
  return *row && statement->integer(0) != 0;
}

DbResult<void> mark_complete(Database& db) {
  auto statement = db.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('complete', '1')");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->run();
}

DbResult<void> clear_complete(Database& db) {
  auto statement = db.prepare("DELETE FROM meta WHERE key = 'complete'");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->run();
}

}  // namespace storloom::index
