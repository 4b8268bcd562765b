/*
 * Loads and saves documents that each fill one JSON file, turning an id into a path inside the
 * project. load_doc gets the path from the index or, failing that, from the disk, and returns the
 * value with its revision. save_doc derives the path from the document itself, writes under the
 * write lock and then gives the index the new revision. Both check the id as a file name before it
 * becomes part of a path, which the helpers rely on.
 */
#include "saves/documents.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "index/index_ops.h"
#include "paths/project_io.h"
#include "paths/safe_path.h"
#include "saves/file_name_rule.h"
#include "state/write_lock.h"

namespace storloom::saves {
namespace {

// Where a document is stored, relative to the project root, and the JSON unit that write_guarded
// receives along with that path.
struct Document {
  std::string path;
  json::Value unit;
};

// The indexed path of a script or scene document with this id. No row and a failing query both
// give none: the caller then looks on disk.
std::expected<std::optional<std::string>, CommandError> indexed_path(index::ProjectIndex& index,
                                                                     std::string_view id) {
  // A failed lock is the one failure passed on as an error. The lock is declared before the
  // statement, so it is released after the statement is gone.
  auto database = index.lock();
  if (!database) return std::unexpected(std::move(database.error()));
  auto statement = (*database)->prepare(
      "SELECT path FROM documents WHERE id = ?1 AND kind NOT IN ('graph-loose', 'graph-sequence')");
  if (!statement) return std::nullopt;
  statement->bind(1, id);
  auto row = statement->step();
  // A failed step, no row and a NULL path all count as "not indexed".
  if (!row || !*row || statement->is_null(0)) return std::nullopt;
  return statement->text(0);
}

// Chooses folder and unit from "kind". Kind "graph" with id "intro" gives
// "graphs/intro.graph.json" and a unit of kind "graph-loose", so the unit's kind is not the
// document's own. A missing kind, one that is not text and an unknown one get the same error. The
// id is pasted in unchecked; save_doc has tested it by then.
std::expected<Document, CommandError> document_file(const json::Value& document,
                                                    const std::string& id) {
  auto kind = document.find("kind");
  if (kind != document.end() && kind->is_string()) {
    if (*kind == "script") {
      return Document{"scripts/" + id + ".script.json", {{"kind", "script"}, {"script", id}}};
    }
    if (*kind == "graph") {
      return Document{"graphs/" + id + ".graph.json", {{"graph", id}, {"kind", "graph-loose"}}};
    }
  }
  return std::unexpected(
      CommandError::invalid_field("StorLoom does not know how to store that kind of document.",
                                  {"kind"}, "unknown document kind"));
}

}  // namespace

// The order decides which path wins when several exist: for "intro" with the scene folder,
// "graphs/intro" comes before "graphs/intro.graph.json" and "scripts/intro.script.json". It
// returns the relative candidate, not the resolved path, so load_doc can use it just like an
// indexed one.
std::optional<std::string> document_on_disk(const std::filesystem::path& root, std::string_view id,
                                            bool with_scene_folder) {
  std::vector<std::string> candidates;
  if (with_scene_folder) candidates.push_back("graphs/" + std::string(id));
  candidates.push_back("graphs/" + std::string(id) + ".graph.json");
  candidates.push_back("scripts/" + std::string(id) + ".script.json");
  for (const std::string& candidate : candidates) {
    auto resolved = paths::resolve_in_project(root, candidate);
    if (!resolved) continue;
    std::error_code error;
    // With the error_code form, a path that cannot be examined counts as absent instead of
    // throwing.
    if (std::filesystem::exists(*resolved, error)) return candidate;
  }
  return std::nullopt;
}

CommandError document_gone(std::string_view id) {
  return CommandError(ErrorKind::kNotFound, "That document is not in this project any more.")
      .with_detail("subject", json::Value{{"id", std::string(id)}, {"kind", "document"}});
}

std::expected<json::Value, CommandError> load_doc(state::AppState& state, std::string_view id) {
  return state::with_open_session(
      state, [&](state::ProjectSession& session) -> std::expected<json::Value, CommandError> {
        if (auto named = check_project_file_name("id", id); !named) {
          return std::unexpected(std::move(named.error()));
        }
        // Two layers: the outer error is a failed index lock and ends the load, while an empty
        // inner value only means the disk is tried next.
        auto path = indexed_path(*session.index(), id);
        if (!path) return std::unexpected(std::move(path.error()));
        // The scene folder is not asked for, since the path found is read as one JSON file.
        if (!*path) *path = document_on_disk(session.root(), id);
        if (!*path) return std::unexpected(document_gone(id));

        auto file = paths::read_json(session.root(), **path);
        if (!file) return std::unexpected(std::move(file.error()));
        return json::Value{{"revision", std::move(file->revision)},
                           {"value", std::move(file->value)}};
      });
}

std::expected<fs::SaveReceipt, CommandError> save_doc(state::AppState& state,
                                                      const json::Value& document,
                                                      const std::optional<std::string>& expected) {
  auto project = state::require_project(state);
  if (!project) return std::unexpected(std::move(project.error()));
  // Held until return, so no other holder of this lock can write between the file and its index
  // update.
  auto held = state::hold_write_lock();

  // find is called on objects only. The test below checks is_object again first, so `id` is
  // dereferenced only when it points at a member.
  auto id = document.is_object() ? document.find("id") : document.end();
  if (!document.is_object() || id == document.end() || !id->is_string()) {
    return std::unexpected(
        CommandError::invalid_without_issues("That document has no identifier."));
  }
  const std::string& text = id->get_ref<const std::string&>();
  if (auto named = check_project_file_name("id", text); !named) {
    return std::unexpected(std::move(named.error()));
  }
  auto file = document_file(document, text);
  if (!file) return std::unexpected(std::move(file.error()));

  // When the write is refused, the function returns here and the index keeps its old entry.
  auto receipt = paths::write_guarded(project->root, file->path, document, expected, file->unit);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  // Uses the revision from the receipt, so the index describes the file just written. If this
  // fails the caller gets an error, although the document is already on disk.
  auto indexed = index::ingest::update_written_file(*project->index, project->root, file->path,
                                                    document, receipt->revision);
  if (!indexed) return std::unexpected(std::move(indexed.error()));
  return receipt;
}

}  // namespace storloom::saves
