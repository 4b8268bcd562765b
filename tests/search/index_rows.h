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

class IndexRows {
 public:
  IndexRows();
  Database& db() { return *db_; }
  const std::filesystem::path& root() const { return dir_.path(); }

  void entity(const EntitySpec& spec);
  void remove_entity(std::string_view id);
  void search_row(std::string_view kind, std::string_view title, std::string_view body,
                  std::optional<std::string> location, std::string_view partition,
                  std::optional<std::string> context = std::nullopt);
  void ref(std::string_view source_unit, std::string_view label, std::string_view property,
           std::string_view target, std::string_view origin);
  void exec(const char* sql);

 private:
  storloom::testing::TempDir dir_;
  std::optional<Database> db_;
};

// The compact text of a JSON value written in a test.
std::string compact(const json::Value& value);

}  // namespace storloom::index::testing
