#include <array>

#include "fs/clock.h"
#include "index/ingest.h"
#include "index/ingest_kinds.h"
#include "index/markdown.h"
#include "text/white_space.h"

namespace storloom::index::ingest {
namespace {

// Members that name an entity, in the order they are tried.
constexpr std::array<std::string_view, 6> kNameMembers = {"display-name", "name",  "title",
                                                          "label",        "words", "namespace"};

std::string display_name(std::string_view id, std::string_view template_id,
                         const json::Value& properties) {
  if (template_id == "plugin-data") {
    auto plugin = json::text_member(properties, "plugin");
    if (plugin && !text::is_blank(*plugin)) return *plugin;
  }
  for (std::string_view member : kNameMembers) {
    auto name = json::text_member(properties, member);
    if (name && !text::is_blank(*name)) return *name;
  }
  return std::string(id);
}

std::string search_body(std::string_view template_id, const json::Value& properties) {
  if (template_id == "board-card") {
    if (auto markdown = json::text_member(properties, "markdown")) {
      json::Value copy = properties;
      copy["markdown"] = markdown_to_text(*markdown);
      return joined_strings(copy);
    }
  }
  return joined_strings(properties);
}

}  // namespace

std::expected<void, CommandError> ingest_entity(Transaction& tx, const FileRead& file) {
  const json::Value& d = file.value;
  const std::string id = json::text_member(d, "id").value_or("");
  const std::string template_id = json::text_member(d, "template").value_or("");
  const json::Value& properties = member_or_null(d, "properties");
  const std::string name = display_name(id, template_id, properties);
  const std::string partition = "entities:" + template_id;

  {
    auto statement = tx.db().prepare(
        "INSERT INTO entities (id, template, display_name, partition, revision, updated_at, path, "
        "technical_name, properties, anchor_graph, anchor_node) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
        "ON CONFLICT (id) DO UPDATE SET template = excluded.template, "
        "display_name = excluded.display_name, partition = excluded.partition, "
        "revision = excluded.revision, updated_at = excluded.updated_at, path = excluded.path, "
        "technical_name = excluded.technical_name, properties = excluded.properties, "
        "anchor_graph = excluded.anchor_graph, anchor_node = excluded.anchor_node");
    if (!statement) return std::unexpected(statement.error().to_command_error());
    statement->bind(1, std::string_view(id))
        .bind(2, std::string_view(template_id))
        .bind(3, std::string_view(name))
        .bind(4, std::string_view(partition))
        .bind(5, file.revision)
        .bind(6, fs::now_millis())
        .bind(7, file.relative)
        .bind_optional(8, json::text_member(d, "technicalName"))
        .bind(9, std::string_view(json::value_to_string(properties)))
        .bind_optional(10, json::text_member(properties, "graph"))
        .bind_optional(11, json::text_member(properties, "node"));
    if (auto done = statement->run(); !done) {
      return std::unexpected(done.error().to_command_error());
    }
  }

  SearchRow row{
      .title = name,
      .body = search_body(template_id, properties),
      .kind = "entity",
      .unit = file.unit_text,
      .location = compact_object({{"entity", id}, {"kind", "entity"}}),
      .partition = partition,
  };
  if (auto done = file.search_rows.write(row); !done) return done;

  if (!properties.is_object()) return {};
  for (const auto& [property, value] : properties.items()) {
    const std::string origin =
        compact_object({{"entity", id}, {"kind", "entity-property"}, {"property", property}});
    auto add = [&](const json::Value& holder) -> std::expected<void, CommandError> {
      auto target = json::text_member(holder, "target");
      if (!target) return {};
      return insert_ref(tx, file.unit_text, name, property, *target, origin);
    };
    if (value.is_object()) {
      if (auto done = add(value); !done) return done;
    } else if (value.is_array()) {
      for (const json::Value& element : value) {
        if (auto done = add(element); !done) return done;
      }
    }
  }
  return {};
}

}  // namespace storloom::index::ingest
