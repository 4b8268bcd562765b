/*
 * Turns a script's JSON tree into one documents row and one search row for each line that has an
 * id and text. ingest_script first claims the id for the file and goes on only if this file gives
 * the rows. scene_labels then numbers the top-level scenes with the help of branch_root, and
 * walk_script_content goes down the tree in document order, carrying speaker and direction from
 * block to block. The results pass through SearchRows, whose finish() has to be the last call on
 * each path that succeeds.
 */
#include "index/script.h"

#include <set>
#include <utility>

#include "fs/clock.h"
#include "index/ingest.h"
#include "index/ingest_kinds.h"
#include "index/unicode_text.h"
#include "text/white_space.h"

namespace storloom::index::ingest {
namespace {

// Null stands for a leaf: a node that is no object, or whose content is missing or no array. The
// pointer leads into `node` and lasts no longer than it.
const json::Value* content_of(const json::Value& node) {
  if (!node.is_object()) return nullptr;
  auto found = node.find("content");
  if (found == node.end() || !found->is_array()) return nullptr;
  return &*found;
}

// Copies the text, so a caller may pass a view of a temporary, as the walk does with a trimmed
// node_text result.
std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The view points into the optional, which has to outlive its use.
std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

std::string node_type(const json::Value& node) {
  return json::text_member(node, "type").value_or("");
}

std::optional<std::string> node_attr(const json::Value& node, std::string_view name) {
  if (!node.is_object()) return std::nullopt;
  auto attrs = node.find("attrs");
  if (attrs == node.end()) return std::nullopt;
  auto value = json::text_member(*attrs, name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string node_text(const json::Value& node) {
  std::string text;
  const json::Value* content = content_of(node);
  if (content == nullptr) return text;
  for (const json::Value& child : *content) {
    if (node_type(child) != "text") continue;
    if (auto words = json::text_member(child, "text")) text += *words;
  }
  return text;
}

std::optional<std::string> branch_root(const SceneMap& scenes, const std::string& scene) {
  std::set<std::string> visited;
  std::string current = scene;
  // With A main, B a branch of A and C a branch of B, C climbs through B and returns A. A parent
  // missing from the map ends the climb at its child. With A and B naming each other, the climb
  // from A meets A a second time, the insert fails and there is no root, which also ends the loop
  // for a scene that names itself.
  for (;;) {
    auto found = scenes.find(current);
    if (found == scenes.end() || !found->second) break;
    const std::string& parent = *found->second;
    if (!scenes.contains(parent)) break;
    if (!visited.insert(current).second) return std::nullopt;
    current = parent;
  }
  if (current != scene) return current;
  return std::nullopt;
}

std::map<std::string, std::string> scene_labels(const json::Value& doc) {
  // Kept as a list because numbering follows document order, while the map sorts by id. For a, b
  // (branch of a), c, d (branch of b) the labels are Scene 1, Branch 1, Scene 2, Branch 2.
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
  if (const json::Value* content = content_of(doc)) {
    for (const json::Value& child : *content) {
      if (node_type(child) != "scene") continue;
      auto id = node_attr(child, "id");
      if (!id) continue;
      pairs.emplace_back(std::move(*id), node_attr(child, "branchOf"));
    }
  }
  SceneMap scenes;
  for (const auto& [id, parent] : pairs) scenes.emplace(id, parent);  // the first pair counts

  std::map<std::string, std::string> labels;
  int main_scenes = 0;
  for (const auto& [id, parent] : pairs) {
    // Scenes of a cycle or with an unknown parent have no root either, so they are numbered as
    // main scenes.
    if (branch_root(scenes, id)) continue;
    if (labels.contains(id)) continue;
    labels.emplace(id, "Scene " + std::to_string(++main_scenes));
  }
  std::map<std::string, int> branches;
  for (const auto& [id, parent] : pairs) {
    auto root = branch_root(scenes, id);
    if (!root || labels.contains(id)) continue;
    // Each root counts from its own zero, so "Branch 1" can occur once under each main scene.
    labels.emplace(id, "Branch " + std::to_string(++branches[*root]));
  }
  return labels;
}

void walk_script_content(const json::Value& node, const SceneContext& context,
                         const std::map<std::string, std::string>& labels,
                         std::vector<ScriptElement>& out) {
  const json::Value* content = content_of(node);
  if (content == nullptr || content->empty()) return;
  // The two last differently: a speaker holds over consecutive dialogue blocks, a direction only
  // for the next block. After a cue, a parenthetical and two dialogues, both lines have the
  // speaker but only the first has the direction.
  std::optional<std::string> speaker;
  std::optional<std::string> direction;
  for (const json::Value& child : *content) {
    const std::string type = node_type(child);
    if (type == "scene") {
      // Starts empty and not from `context`: a scene without an entity or a label does not take
      // over those of a scene around it.
      SceneContext inner{.scene_entity = node_attr(child, "entity")};
      if (auto id = node_attr(child, "id")) {
        if (auto label = labels.find(*id); label != labels.end()) inner.scene_label = label->second;
      }
      walk_script_content(child, inner, labels, out);
      speaker.reset();
      direction.reset();
      continue;
    }
    if (type == "character") {
      speaker = non_empty(cue_name(node_text(child)));
      direction.reset();
      continue;
    }
    if (type == "parenthetical") {
      direction = non_empty(text::trim_white_space(node_text(child)));
      continue;
    }
    // Any other block ends the speech, so a dialogue after an action line has no speaker until the
    // next cue.
    const bool dialogue = type == "dialogue";
    if (!dialogue) speaker.reset();
    auto id = node_attr(child, "id");
    const std::string words = node_text(child);
    // A view into `words`, which therefore has to stay alive until the copy below.
    const std::string_view text = text::trim_white_space(words);
    if (id && !text.empty()) {
      out.push_back(ScriptElement{
          .id = std::move(*id),
          .text = std::string(text),
          .speaker = dialogue ? speaker : std::nullopt,
          .direction = dialogue ? direction : std::nullopt,
          .scene_entity = context.scene_entity,
          .scene_label = context.scene_label,
      });
    }
    direction.reset();
    // Blocks that hold blocks (a dual-dialogue group, say) have lines of their own inside.
    if (const json::Value* inner = content_of(child)) {
      // One child that is not text is enough, and the break matters: the call walks all of
      // `child`, so going on would append its lines again. The inner walk starts with no speaker
      // and no direction.
      for (const json::Value& grandchild : *inner) {
        if (node_type(grandchild) != "text") {
          walk_script_content(child, context, labels, out);
          break;
        }
      }
    }
  }
}

std::expected<void, CommandError> ingest_script(Transaction& tx, const FileRead& file) {
  const json::Value& d = file.value;
  const std::string id = json::text_member(d, "id").value_or("");
  const json::Value unit{{"kind", "script"}, {"script", id}};
  auto claimed =
      claim(tx, file.root, {Keyed::kDocument, file.relative, id, at_own_place(file.relative, unit)},
            file.fresh);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  // A file that gives no rows has no search rows either: finish() deletes any it had.
  SearchRows search_rows(tx, file.unit_text, file.fresh && !claimed->gave);
  if (!claimed->gives) return search_rows.finish();
  const std::string title = json::text_member(d, "title").value_or(id);
  const std::string partition = "script:" + id;
  {
    // The upsert covers a repeated id only. documents.path is UNIQUE as well, so a row of another
    // id with this path would make the statement fail.
    auto statement = tx.db().prepare(
        "INSERT INTO documents (id, kind, title, revision, updated_at, path) "
        "VALUES (?1, 'script', ?2, ?3, ?4, ?5) "
        "ON CONFLICT (id) DO UPDATE SET title = excluded.title, revision = excluded.revision, "
        "updated_at = excluded.updated_at, path = excluded.path");
    if (!statement) return std::unexpected(statement.error().to_command_error());
    statement->bind(1, std::string_view(id))
        .bind(2, std::string_view(title))
        .bind(3, file.revision)
        .bind(4, fs::now_millis())
        .bind(5, file.relative);
    if (auto done = statement->run(); !done) {
      return std::unexpected(done.error().to_command_error());
    }
  }

  const json::Value& doc = member_or_null(d, "doc");
  std::vector<ScriptElement> elements;
  walk_script_content(doc, SceneContext{}, scene_labels(doc), elements);

  for (ScriptElement& element : elements) {
    // Title and body are the columns a search matches, so speaker and direction are put in the
    // title to be found; a line with neither gets an empty one. Scene label and script title go
    // into context and are not matched.
    std::string heading;
    for (const auto& part : {element.speaker, element.direction}) {
      if (!part) continue;
      if (!heading.empty()) heading += ' ';
      heading += *part;
    }
    // The JSON keys are listed in code-point order, the form in which equal values are equal
    // texts.
    SearchRow row{
        .title = std::move(heading),
        .body = element.text,
        .kind = "script-element",
        .unit = file.unit_text,
        .location =
            compact_object({{"element", element.id}, {"kind", "script-element"}, {"script", id}}),
        .partition = partition,
        .context = compact_object({{"direction", optional_view(element.direction)},
                                   {"sceneEntity", optional_view(element.scene_entity)},
                                   {"sceneLabel", optional_view(element.scene_label)},
                                   {"scriptTitle", title},
                                   {"speaker", optional_view(element.speaker)}}),
    };
    if (auto done = search_rows.write(row); !done) return done;
  }
  // A script without lines gets here too, with nothing written, so rows from an earlier reading
  // still go.
  return search_rows.finish();
}

}  // namespace storloom::index::ingest
