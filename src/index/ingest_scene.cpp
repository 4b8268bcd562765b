#include "fs/clock.h"
#include "index/ingest.h"
#include "index/ingest_kinds.h"
#include "text/white_space.h"

namespace storloom::index::ingest {
namespace {

using Result = std::expected<void, CommandError>;

std::unexpected<CommandError> db_failure(const DbError& error) {
  return std::unexpected(error.to_command_error());
}

Result upsert_document(Database& db, std::string_view id, std::string_view kind,
                       std::string_view title, const FileRead& file) {
  auto statement = db.prepare(
      "INSERT INTO documents (id, kind, title, revision, updated_at, path) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT (id) DO UPDATE SET kind = excluded.kind, title = excluded.title, "
      "revision = excluded.revision, updated_at = excluded.updated_at, path = excluded.path");
  if (!statement) return db_failure(statement.error());
  statement->bind(1, id)
      .bind(2, kind)
      .bind(3, title)
      .bind(4, file.revision)
      .bind(5, fs::now_millis())
      .bind(6, file.relative);
  if (auto done = statement->run(); !done) return db_failure(done.error());
  return {};
}

// Runs `update` when `probe`, a SELECT of the rows it would change with the same parameters,
// finds any. An update of several rows inside a transaction makes the full-text table write out
// everything it holds, even when no row matches, and in a rebuild the loose file of a scene
// comes before its other files, so there is nothing to update.
template <class Bind>
Result update_if_any(Database& db, std::string_view probe, std::string_view update, Bind&& bind) {
  {
    auto statement = db.prepare(probe);
    if (!statement) return db_failure(statement.error());
    bind(*statement);
    auto row = statement->step();
    if (!row) return db_failure(row.error());
    if (!*row) return {};
  }
  auto statement = db.prepare(update);
  if (!statement) return db_failure(statement.error());
  bind(*statement);
  if (auto done = statement->run(); !done) return db_failure(done.error());
  return {};
}

// The scene's other files show its title: their cards' search rows, their documents rows and
// the labels of their cards' speaker references.
Result carry_title(Database& db, const std::string& graph, const std::string& title) {
  auto done = update_if_any(
      db,
      "SELECT 1 FROM search_index "
      "WHERE rowid IN (SELECT row FROM search_rows WHERE graph = ?2) AND title IS NOT ?1",
      "UPDATE search_index SET title = ?1 "
      "WHERE rowid IN (SELECT row FROM search_rows WHERE graph = ?2) AND title IS NOT ?1",
      [&](Statement& statement) {
        statement.bind(1, std::string_view(title)).bind(2, std::string_view(graph));
      });
  if (!done) return done;
  // The ids that begin with "{graph}/" are those from there up to (not including) "{graph}0",
  // '0' being the byte after '/': a range the primary key's index serves.
  const std::string first_id = graph + "/";
  const std::string past_id = graph + "0";
  done = update_if_any(
      db,
      "SELECT 1 FROM documents "
      "WHERE kind = 'graph-sequence' AND id >= ?2 AND id < ?3 AND title IS NOT ?1",
      "UPDATE documents SET title = ?1 WHERE kind = 'graph-sequence' AND id >= ?2 AND id < ?3",
      [&](Statement& statement) {
        statement.bind(1, std::string_view(title))
            .bind(2, std::string_view(first_id))
            .bind(3, std::string_view(past_id));
      });
  if (!done) return done;
  // Every card reference of the scene was written from one of the scene's files, whose unit
  // texts all begin with the same bytes; the range keeps this on the primary key's index
  // instead of reading every reference of the project for each scene.
  const std::string unit_prefix =
      json::value_to_string(json::Value{{"graph", graph}, {"kind", "graph-"}});
  const std::string lower = unit_prefix.substr(0, unit_prefix.size() - 2);  // drop the `"}`
  std::string upper = lower;
  upper.back() = static_cast<char>(upper.back() + 1);
  return update_if_any(db,
                       "SELECT 1 FROM refs WHERE source_unit >= ?3 AND source_unit < ?4 "
                       "AND json_extract(origin, '$.kind') = 'graph-node' "
                       "AND json_extract(origin, '$.graph') = ?2 AND source_label IS NOT ?1",
                       "UPDATE refs SET source_label = ?1 "
                       "WHERE source_unit >= ?3 AND source_unit < ?4 "
                       "AND json_extract(origin, '$.kind') = 'graph-node' "
                       "AND json_extract(origin, '$.graph') = ?2",
                       [&](Statement& statement) {
                         statement.bind(1, std::string_view(title))
                             .bind(2, std::string_view(graph))
                             .bind(3, std::string_view(lower))
                             .bind(4, std::string_view(upper));
                       });
}

Result insert_edge(Database& db, std::string_view sql, std::string_view graph,
                   const std::string& id, const std::string& source, const std::string& target,
                   const std::optional<std::string>& target_graph,
                   const std::optional<std::string>& handle,
                   const std::optional<std::string>& condition,
                   const std::optional<std::string>& label, std::string_view unit) {
  auto statement = db.prepare(sql);
  if (!statement) return db_failure(statement.error());
  statement->bind(1, graph)
      .bind(2, std::string_view(id))
      .bind(3, std::string_view(source))
      .bind(4, std::string_view(target))
      .bind_optional(5, target_graph)
      .bind_optional(6, handle)
      .bind_optional(7, condition)
      .bind_optional(8, label)
      .bind(9, unit);
  if (auto done = statement->run(); !done) return db_failure(done.error());
  return {};
}

constexpr std::string_view kInsertEdge =
    "INSERT INTO edges (graph, id, source, target, target_graph, handle, condition, label, unit) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT (graph, id, unit) DO UPDATE SET source = excluded.source, "
    "target = excluded.target, target_graph = NULL, handle = excluded.handle, "
    "condition = excluded.condition, label = excluded.label";

constexpr std::string_view kInsertJump =
    "INSERT INTO edges (graph, id, source, target, target_graph, handle, condition, label, unit) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT (graph, id, unit) DO UPDATE SET source = excluded.source, "
    "target = excluded.target, target_graph = excluded.target_graph";

}  // namespace

std::expected<void, CommandError> carry_scene_titles(Transaction& tx, const SceneTitles& titles) {
  for (const auto& [graph, title] : titles) {
    if (auto done = carry_title(tx.db(), graph, title); !done) return done;
  }
  return {};
}

std::expected<void, CommandError> scene_rows_gone(Transaction& tx, const json::Value& unit) {
  if (json::text_member(unit, "kind") != "graph-loose") return {};
  const std::string graph = json::text_member(unit, "graph").value_or("");
  return carry_title(tx.db(), graph, graph);
}

std::expected<void, CommandError> ingest_scene(Transaction& tx, const FileRead& file,
                                               SearchRows& search_rows) {
  Database& db = tx.db();
  const json::Value& d = file.value;
  const std::string graph = json::text_member(file.unit, "graph").value_or("");
  const std::optional<std::string> sequence = json::text_member(file.unit, "sequence");
  const std::string partition = "graph:" + graph;

  std::string title;
  std::string document_id;
  if (sequence) {
    // A sequence file shows the title of the scene's loose file, or the scene id until that
    // file has been read.
    auto loose = query_one_text(
        db, "SELECT title FROM documents WHERE id = ?1 AND kind = 'graph-loose'", graph);
    title = loose && *loose ? **loose : graph;
    document_id = graph + "/" + *sequence;
  } else {
    title = json::text_member(d, "title").value_or(graph);
    document_id = graph;
  }
  // A scene's files are at their own places, since their ids are their paths'; a script that
  // holds one of those ids gives way to them.
  auto claimed =
      claim(tx, file.root, {Keyed::kDocument, file.relative, document_id, true}, file.fresh);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (claimed->gives) {
    auto done =
        upsert_document(db, document_id, sequence ? "graph-sequence" : "graph-loose", title, file);
    if (!done) return done;
  }
  if (!sequence) {
    if (file.deferred_titles != nullptr) {
      (*file.deferred_titles)[graph] = title;
    } else if (auto done = carry_title(db, graph, title); !done) {
      return done;
    }
  }

  const json::Value* nodes = nullptr;
  if (d.is_object()) {
    if (auto found = d.find("nodes"); found != d.end() && found->is_array()) nodes = &*found;
  }
  if (nodes != nullptr) {
    for (const json::Value& node : *nodes) {
      std::string body = joined_strings(node);
      if (text::is_blank(body)) continue;
      const std::string card = json::text_member(node, "id").value_or("");
      SearchRow row{
          .title = title,
          .body = std::move(body),
          .kind = "graph-node",
          .unit = file.unit_text,
          .location = compact_object({{"graph", graph}, {"kind", "graph-node"}, {"node", card}}),
          .partition = partition,
          .scene = graph,
      };
      if (auto done = search_rows.write(row); !done) return done;
    }
    for (const json::Value& node : *nodes) {
      if (json::text_member(node, "kind") != "dialogue") continue;
      auto speaker = json::text_member(node, "speaker");
      if (!speaker || speaker->empty()) continue;
      const std::string card = json::text_member(node, "id").value_or("");
      const std::string origin = compact_object(
          {{"field", "speaker"}, {"graph", graph}, {"kind", "graph-node"}, {"node", card}});
      if (auto done = insert_ref(tx, file.unit_text, title, "speaker", *speaker, origin); !done) {
        return done;
      }
    }
  }

  if (d.is_object()) {
    if (auto edges = d.find("edges"); edges != d.end() && edges->is_array()) {
      for (const json::Value& edge : *edges) {
        auto done = insert_edge(db, kInsertEdge, graph, json::text_member(edge, "id").value_or(""),
                                json::text_member(edge, "source").value_or(""),
                                json::text_member(edge, "target").value_or(""), std::nullopt,
                                json::text_member(edge, "sourceHandle"),
                                json::text_member(edge, "condition"),
                                json::text_member(edge, "label"), file.unit_text);
        if (!done) return done;
      }
    }
  }

  if (nodes == nullptr) return {};
  for (const json::Value& node : *nodes) {
    if (json::text_member(node, "kind") != "jump") continue;
    auto target_graph = json::text_member(node, "targetGraph");
    if (!target_graph) continue;
    const std::string card = json::text_member(node, "id").value_or("");
    auto done = insert_edge(db, kInsertJump, graph, "jump:" + card, card,
                            json::text_member(node, "targetNode").value_or(""), target_graph,
                            std::nullopt, std::nullopt, std::nullopt, file.unit_text);
    if (!done) return done;
  }
  return {};
}

}  // namespace storloom::index::ingest
