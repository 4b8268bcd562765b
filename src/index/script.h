// Reading a script document's lines for the index: scene labels (Scene 1, Branch 2, ...) and the
// walk that collects every line with who speaks it, the direction given before it and the scene
// it belongs to. Missing or wrongly typed members never fail; they give empty texts, absent
// values or no lines.
//
// Plain functions without state; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace storloom::index::ingest {

// What a line inherits from the scene it is in.
struct SceneContext {
  std::optional<std::string> scene_entity;
  std::optional<std::string> scene_label;
};

struct ScriptElement {
  std::string id;
  std::string text;  // trimmed of white space
  std::optional<std::string> speaker;
  std::optional<std::string> direction;
  std::optional<std::string> scene_entity;
  std::optional<std::string> scene_label;

  friend bool operator==(const ScriptElement&, const ScriptElement&) = default;
};

// Scene id to its "branchOf" parent (none for a main scene).
using SceneMap = std::map<std::string, std::optional<std::string>>;

// The node's "type" when it is text, else the empty text.
std::string node_type(const json::Value& node);
// The node's attribute when it is non-empty text.
std::optional<std::string> node_attr(const json::Value& node, std::string_view name);
// The "text" of the node's text children, concatenated.
std::string node_text(const json::Value& node);

// The main scene `scene` is a branch of, following "branchOf" links; none for a main scene, a
// scene whose parent is unknown, and every scene of a cycle.
std::optional<std::string> branch_root(const SceneMap& scenes, const std::string& scene);

// Labels of the document's top-level scenes: main scenes "Scene n" in document order, and the
// branches of each main scene "Branch n" in document order, whatever scene of the chain they
// hang from.
std::map<std::string, std::string> scene_labels(const json::Value& doc);

// Appends the lines below `node` to `out`.
void walk_script_content(const json::Value& node, const SceneContext& context,
                         const std::map<std::string, std::string>& labels,
                         std::vector<ScriptElement>& out);

}  // namespace storloom::index::ingest
