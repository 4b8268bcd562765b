/*
 * Turns an entity file into index rows and takes those rows away again. Ingestion first claims the
 * id the file holds, and only a file that gives the id's rows goes on to write them. The entities
 * row is overwritten by id, old references are deleted first, and search rows go through
 * SearchRows. Deletion rebuilds the unit text and location from the path and id, so both sides
 * must form them alike.
 */
#include <array>
#include <optional>
#include <string>

#include "fs/clock.h"
#include "index/ingest.h"
#include "index/ingest_kinds.h"
#include "index/markdown.h"
#include "paths/units.h"
#include "text/white_space.h"

namespace storloom::index::ingest {
namespace {

// Members that name an entity, in the order they are tried.
constexpr std::array<std::string_view, 6> kNameMembers = {"display-name", "name",  "title",
                                                          "label",        "words", "namespace"};

// A blank member counts as absent, so {"name": " ", "title": "Harbor"} gives "Harbor", and the id
// is the last resort. Plugin data tries its plugin member before the common list. The name is
// returned untrimmed.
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

// Only a board card's markdown member is reduced to plain text, which keeps its marks out of the
// search body. This is done on a copy, because the entities row stores the properties as the file
// gave them.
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

// The references an entity's file gave under its unit, by the entity's id.
constexpr std::string_view kDeleteRefs =
    "DELETE FROM refs WHERE source_unit = ?1 AND json_extract(origin, '$.entity') = ?2";

std::string entity_location(std::string_view id) {
  return compact_object({{"entity", id}, {"kind", "entity"}});
}

// The rows of the entity: its entities row, one search row, a reference per property that names
// a target. `fresh`: the unit has no rows of this id yet.
std::expected<void, CommandError> write_entity_rows(Transaction& tx, const EntityFile& file,
                                                    std::string_view id, bool fresh) {
  const json::Value& d = file.value;
  const std::string location = entity_location(id);
  // The upsert below replaces the entities row, but a property that no longer names a target would
  // leave its old reference behind, so the entity's references go first.
  if (!fresh) {
    if (auto done = run_texts(tx.db(), kDeleteRefs, {file.unit_text, id}); !done) return done;
  }
  SearchRows search_rows(tx, file.unit_text, fresh, location);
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
    // technicalName is read from the top level of the file, while graph and node come from its
    // properties.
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
      .location = location,
      .partition = partition,
  };
  if (auto done = search_rows.write(row); !done) return done;
  if (auto done = search_rows.finish(); !done) return done;

  // Properties that are missing or not an object still leave the entity its entities row and
  // search row, just without references.
  if (!properties.is_object()) return {};
  for (const auto& [property, value] : properties.items()) {
    // kDeleteRefs finds references by the entity member of this origin. The elements of an array
    // share one origin: {"ally": [{"target": "a"}, {"target": "b"}]} makes two insert_ref calls,
    // both with the property ally.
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

}  // namespace

std::expected<void, CommandError> delete_entity_rows(Transaction& tx, std::string_view relative,
                                                     std::string_view id) {
  const std::optional<json::Value> unit = paths::unit_for_path(relative);
  const std::string unit_text = unit ? json::value_to_string(*unit) : std::string();
  const std::string location = entity_location(id);
  // Matched by path and not by id, so that a row another file gave for the same id stays.
  if (auto done = run_texts(tx.db(), "DELETE FROM entities WHERE path = ?1", {relative}); !done) {
    return done;
  }
  if (auto done = run_texts(tx.db(), kDeleteRefs, {unit_text, id}); !done) return done;
  // No row is written before finish, so the old search row goes and none takes its place.
  SearchRows rows(tx, unit_text, false, location);
  return rows.finish();
}

std::expected<void, CommandError> ingest_entity_file(Transaction& tx,
                                                     const std::filesystem::path& root,
                                                     const EntityFile& file, bool fresh) {
  const std::string id = json::text_member(file.value, "id").value_or("");
  // The unit is built from the id and template inside the file; at_own_place compares it with the
  // path, so a copy under another path that keeps its id is not at its own place.
  const json::Value unit{{"entity", id},
                         {"kind", "entity"},
                         {"template", json::text_member(file.value, "template").value_or("")}};
  auto claimed = claim(
      tx, root, {Keyed::kEntity, file.relative, id, at_own_place(file.relative, unit)}, fresh);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (!claimed->gives) return {};
  // The `fresh` given to claim is about the path, this one about rows of the id: a known file
  // whose id has just changed has none under the new id, so it writes as fresh.
  return write_entity_rows(tx, file, id, !claimed->gave);
}

}  // namespace storloom::index::ingest
