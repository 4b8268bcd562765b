/*
 * Sets up the rows that query tests search, in a real SQLite index. The IndexRows constructor
 * opens the database, and its methods pass that connection to the free functions here, which work
 * just as well on a connection opened elsewhere. A writer prepares one statement, binds its
 * parameters by number and runs it. A failed insert throws, so a broken setup stops a test at the
 * write and not at a puzzling answer later.
 */
#include "index_rows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "index/open_index.h"

namespace storloom::index::testing {

// The folder is made before the open because SQLite creates a missing file but not a missing
// folder. If the open fails the constructor throws and no object exists, which is why the methods
// may use db_ without testing it.
IndexRows::IndexRows() {
  std::filesystem::create_directories(dir_.path() / ".storloom/cache");
  auto opened = open_database(database_path(dir_.path()));
  if (!opened) throw std::runtime_error(opened.error().to_text());
  db_.emplace(std::move(*opened));
}

void exec(Database& db, const char* sql) {
  auto done = db.exec(sql);
  if (!done) throw std::runtime_error(done.error().to_text());
}

// A row that conflicts on a unique key is replaced, so a test can write an entity again to change
// it. With the defaults, id "hero" gets partition "entities:character", revision "12:1000" and
// path "entities/character/he/hero.json".
void put_entity(Database& db, const EntitySpec& row) {
  auto statement = db.prepare(
      "INSERT OR REPLACE INTO entities (id, template, display_name, partition, revision, "
      "updated_at, path, technical_name, properties, anchor_graph, anchor_node) VALUES (?1, ?2, "
      "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (!statement) throw std::runtime_error(statement.error().to_text());
  // A one-letter id such as "a" gives the shard "a", since substr takes what is there and does not
  // throw.
  const std::string shard = row.id.substr(0, 2);
  statement->bind(1, row.id)
      .bind(2, row.template_id)
      .bind(3, row.display_name.value_or(row.id))
      .bind(4, row.partition.value_or("entities:" + row.template_id))
      .bind(5, "12:" + std::to_string(row.updated_at))
      .bind(6, row.updated_at)
      .bind(7, "entities/" + row.template_id + "/" + shard + "/" + row.id + ".json")
      .bind_optional(8, row.technical_name)
      .bind(9, row.properties)
      .bind_optional(10, row.anchor_graph)
      .bind_optional(11, row.anchor_node);
  auto done = statement->run();
  if (!done) throw std::runtime_error(done.error().to_text());
}

void remove_entity(Database& db, std::string_view id) {
  auto statement = db.prepare("DELETE FROM entities WHERE id = ?1");
  statement->bind(1, id);
  auto done = statement->run();
  if (!done) throw std::runtime_error(done.error().to_text());
}

// Location and context are stored as given, without a check that they are JSON, which lets a test
// write damaged ones. The parameter order differs from the column order: kind comes first here but
// is bound third.
void put_search_row(Database& db, std::string_view kind, std::string_view title,
                    std::string_view body, std::optional<std::string> location,
                    std::string_view partition, std::optional<std::string> context) {
  auto statement = db.prepare(
      "INSERT INTO search_index (title, body, kind, unit, location, partition, context) VALUES "
      "(?1, ?2, ?3, '{}', ?4, ?5, ?6)");
  if (!statement) throw std::runtime_error(statement.error().to_text());
  statement->bind(1, title)
      .bind(2, body)
      .bind(3, kind)
      .bind_optional(4, location)
      .bind(5, partition)
      .bind_optional(6, context);
  auto done = statement->run();
  if (!done) throw std::runtime_error(done.error().to_text());
}

// A plain insert, so several references from one unit to the same target can stand side by side,
// told apart by their origin.
void put_ref(Database& db, std::string_view source_unit, std::string_view label,
             std::string_view property, std::string_view target, std::string_view origin) {
  auto statement = db.prepare(
      "INSERT INTO refs (source_unit, source_label, property, target_entity, origin) VALUES (?1, "
      "?2, ?3, ?4, ?5)");
  if (!statement) throw std::runtime_error(statement.error().to_text());
  statement->bind(1, source_unit).bind(2, label).bind(3, property).bind(4, target).bind(5, origin);
  auto done = statement->run();
  if (!done) throw std::runtime_error(done.error().to_text());
}

std::string compact(const json::Value& value) { return json::value_to_string(value); }

}  // namespace storloom::index::testing
