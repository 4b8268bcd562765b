// A real index database in a temporary folder, with helpers that write the rows the ingest
// writes (entities, search rows, references), so query tests can set up exactly the rows that
// show a fault.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "index/database.h"
#include "json/json.h"
#include "support/temp_dir.h"

namespace storloom::index::testing {

struct EntitySpec {
  std::string id;
  std::string template_id = "character";
  std::optional<std::string> display_name;  // the id when absent
  std::optional<std::string> partition;     // "entities:" + template when absent
  std::int64_t updated_at = 1000;
  std::optional<std::string> technical_name;
  std::string properties = "{}";
  std::optional<std::string> anchor_graph;
  std::optional<std::string> anchor_node;
};

// Row writers on any index connection; each throws on a database failure.
void put_entity(Database& db, const EntitySpec& row);
void remove_entity(Database& db, std::string_view id);
void put_search_row(Database& db, std::string_view kind, std::string_view title,
                    std::string_view body, std::optional<std::string> location,
                    std::string_view partition, std::optional<std::string> context = std::nullopt);
void put_ref(Database& db, std::string_view source_unit, std::string_view label,
             std::string_view property, std::string_view target, std::string_view origin);
void exec(Database& db, const char* sql);

// An index of its own, in a temporary folder.
class IndexRows {
 public:
  IndexRows();
  Database& db() { return *db_; }

  void entity(const EntitySpec& row) { put_entity(*db_, row); }
  void remove_entity(std::string_view id) { testing::remove_entity(*db_, id); }
  void search_row(std::string_view kind, std::string_view title, std::string_view body,
                  std::optional<std::string> location, std::string_view partition,
                  std::optional<std::string> context = std::nullopt) {
    put_search_row(*db_, kind, title, body, std::move(location), partition, std::move(context));
  }
  void ref(std::string_view source_unit, std::string_view label, std::string_view property,
           std::string_view target, std::string_view origin) {
    put_ref(*db_, source_unit, label, property, target, origin);
  }
  void exec(const char* sql) { testing::exec(*db_, sql); }

 private:
  storloom::testing::TempDir dir_;
  std::optional<Database> db_;
};

// The compact text of a JSON value written in a test.
std::string compact(const json::Value& value);

}  // namespace storloom::index::testing
