/*
 * Checks how a script document, held as a JSON tree of nodes, turns into scene labels and a flat
 * list of lines with their speaker, direction and scene. Small builders make the nodes, and each
 * table case compares a whole result, so an extra, missing or reordered line fails just as a wrong
 * one does. Labels are computed from the whole document first and then handed to the walk. The
 * last test covers the helpers that read the text and attributes of a single node.
 */
#include "index/script.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace storloom::index::ingest {
namespace {

using json::Value;

// An empty id leaves out attrs altogether, which is how the tables make a line without an id. The
// text goes into a text child, the one kind that node_text joins.
Value block(const std::string& type, const std::string& id, const std::string& text) {
  Value node{{"type", type}, {"content", Value::array({Value{{"type", "text"}, {"text", text}}})}};
  if (!id.empty()) node["attrs"] = Value{{"id", id}};
  return node;
}

// An empty branch_of writes no branchOf at all, so a branchOf that is present but empty has to be
// built by hand, as one case of the label table does.
Value scene(const std::string& id, const std::string& branch_of, Value content = Value::array()) {
  Value attrs{{"id", id}};
  if (!branch_of.empty()) attrs["branchOf"] = branch_of;
  return Value{{"type", "scene"}, {"attrs", attrs}, {"content", std::move(content)}};
}

Value doc(Value content) { return Value{{"type", "doc"}, {"content", std::move(content)}}; }

// Main scenes are numbered in document order, and branches are numbered anew under each main
// scene. In the second case d names c and c names a, so d becomes Branch 2 under a, while e starts
// again at Branch 1 under b.
TEST(SceneLabels, Table) {
  using Labels = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Value doc;
    Labels labels;
  };
  // A scene whose chain of parents reaches no main scene is a main scene itself. In the longer
  // cycle a names c, c names b and b names a, and t hangs on that ring, so all four are numbered
  // Scene 1 to Scene 4.
  const std::vector<Case> cases = {
      {"main scenes and a branch",
       doc({scene("a", ""), scene("b", ""), scene("c", "a")}),
       {{"a", "Scene 1"}, {"b", "Scene 2"}, {"c", "Branch 1"}}},
      {"a branch of a branch counts for the main scene",
       doc({scene("a", ""), scene("b", ""), scene("c", "a"), scene("d", "c"), scene("e", "b")}),
       {{"a", "Scene 1"},
        {"b", "Scene 2"},
        {"c", "Branch 1"},
        {"d", "Branch 2"},
        {"e", "Branch 1"}}},
      {"a branch before its main scene",
       doc({scene("c", "a"), scene("a", "")}),
       {{"a", "Scene 1"}, {"c", "Branch 1"}}},
      {"scenes naming each other are main scenes",
       doc({scene("a", "b"), scene("b", "a")}),
       {{"a", "Scene 1"}, {"b", "Scene 2"}}},
      {"a longer cycle with a tail",
       doc({scene("a", "c"), scene("b", "a"), scene("c", "b"), scene("t", "a")}),
       {{"a", "Scene 1"}, {"b", "Scene 2"}, {"c", "Scene 3"}, {"t", "Scene 4"}}},
      {"an unknown parent makes a main scene",
       doc({scene("a", "nowhere"), scene("b", "a")}),
       {{"a", "Scene 1"}, {"b", "Branch 1"}}},
      {"the first of two scenes with one id counts",
       doc({scene("a", ""), scene("b", ""), scene("a", "b")}),
       {{"a", "Scene 1"}, {"b", "Scene 2"}}},
      {"scenes without an id or nested in a block get no label",
       doc({Value{{"type", "scene"}}, scene("a", ""),
            Value{{"type", "group"}, {"content", Value::array({scene("n", "")})}}}),
       {{"a", "Scene 1"}}},
      {"an empty branchOf is no parent",
       doc({scene("a", ""), Value{{"type", "scene"}, {"attrs", {{"id", "b"}, {"branchOf", ""}}}}}),
       {{"a", "Scene 1"}, {"b", "Scene 2"}}},
      {"no content", Value{{"type", "doc"}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(scene_labels(c.doc), c.labels) << c.name;
}

// One expected line. The scene fields come last and have defaults, so lines outside a labelled
// scene can leave them out.
struct Line {
  const char* id;
  const char* text;
  std::optional<std::string> speaker;
  std::optional<std::string> direction;
  std::optional<std::string> scene_label = std::nullopt;
  std::optional<std::string> scene_entity = std::nullopt;
};

// The labels are ready before the walk starts because a branch may stand ahead of the main scene
// it counts under. The walk begins with an empty scene context and appends to out.
std::vector<ScriptElement> walk(const Value& d) {
  std::vector<ScriptElement> out;
  walk_script_content(d, SceneContext{}, scene_labels(d), out);
  return out;
}

std::vector<ScriptElement> expected(const std::vector<Line>& lines) {
  std::vector<ScriptElement> out;
  for (const Line& l : lines) {
    // ScriptElement is filled by position and takes the entity before the label, the reverse of
    // their order in Line. Both are optional strings in Line, so keep the two orders in mind when
    // adding a field.
    out.push_back(
        ScriptElement{l.id, l.text, l.speaker, l.direction, l.scene_entity, l.scene_label});
  }
  return out;
}

// Cues and parentheticals give no line of their own, they only set what later lines carry. In the
// first case d1 and d2 both get Mary-Jane O'Neil, but (softly) is used up by d1. An action carries
// neither speaker nor direction and drops both for the dialogue after it.
TEST(ScriptWalk, SpeakersAndDirections) {
  struct Case {
    const char* name;
    Value doc;
    // An absent speaker or direction must be nullopt, since an empty string would compare unequal.
    // The cue (O.S.) therefore has to leave the speaker unset.
    std::vector<Line> lines;
  };
  const std::string none;
  const std::vector<Case> cases = {
      {"cue, direction, two lines: the direction reaches only the first",
       doc({block("character", "c", "MARY-JANE O'NEIL (V.O.) ^"),
            block("parenthetical", "p", "  (softly) "), block("dialogue", "d1", " Hello. "),
            block("dialogue", "d2", "Again.")}),
       {{"d1", "Hello.", "Mary-Jane O'Neil", "(softly)"},
        {"d2", "Again.", "Mary-Jane O'Neil", std::nullopt}}},
      {"an action ends the speaker",
       doc({block("character", "c", "BOB"), block("action", "a", "He sits."),
            block("dialogue", "d", "Hm.")}),
       {{"a", "He sits.", std::nullopt, std::nullopt}, {"d", "Hm.", std::nullopt, std::nullopt}}},
      {"a cue that is only an extension gives no speaker",
       doc({block("character", "c", "(O.S.)"), block("dialogue", "d", "Who's there?")}),
       {{"d", "Who's there?", std::nullopt, std::nullopt}}},
      {"a direction between lines reaches the next line only",
       doc({block("character", "c", "ANN"), block("dialogue", "d1", "One."),
            block("parenthetical", "p", "(beat)"), block("dialogue", "d2", "Two.")}),
       {{"d1", "One.", "Ann", std::nullopt}, {"d2", "Two.", "Ann", "(beat)"}}},
      {"a direction before a non-dialogue line is spent",
       doc({block("character", "c", "ANN"), block("parenthetical", "p", "(beat)"),
            block("action", "a", "Rain."), block("dialogue", "d", "So.")}),
       {{"a", "Rain.", std::nullopt, std::nullopt}, {"d", "So.", std::nullopt, std::nullopt}}},
      {"an empty parenthetical clears the direction",
       doc({block("character", "c", "ANN"), block("parenthetical", "p1", "(sad)"),
            block("parenthetical", "p2", " \u00a0"), block("dialogue", "d", "Fine.")}),
       {{"d", "Fine.", "Ann", std::nullopt}}},
      {"lines without an id or with only white space give nothing",
       doc({block("action", "", "No id."), block("action", "w", " \u3000\u00a0 "),
            block("action", "k", "Kept.")}),
       {{"k", "Kept.", std::nullopt, std::nullopt}}},
      {"a cue does not carry past a scene",
       doc({block("character", "c", "ANN"),
            scene("s", "", Value::array({block("dialogue", "d1", "Inside.")})),
            block("dialogue", "d2", "After.")}),
       {{"d1", "Inside.", std::nullopt, std::nullopt, "Scene 1"},
        {"d2", "After.", std::nullopt, std::nullopt}}},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(c.doc), expected(c.lines)) << c.name;
}

TEST(ScriptWalk, ScenesAndNestedBlocks) {
  Value entity_scene = scene("s1", "", Value::array({block("action", "a1", "In.")}));
  // The entity sits beside the id in attrs and is expected on the line inside the scene.
  entity_scene["attrs"]["entity"] = "hangar";
  // This scene goes inside a wrapper below. Only top-level scenes get labels, so its line n1 is
  // expected without one.
  Value nested_scene = scene("inner", "", Value::array({block("action", "n1", "Deep.")}));
  // A block that holds blocks: its own words and those of its children are lines.
  Value group{
      {"type", "dualDialogue"},
      {"attrs", {{"id", "g"}}},
      {"content", Value::array({block("character", "c", "ANN"), block("dialogue", "gd", "Both."),
                                Value{{"type", "text"}, {"text", "group words"}}})}};
  const Value d =
      doc({entity_scene, block("action", "top", "Outside."),
           Value{{"type", "wrapper"}, {"content", Value::array({nested_scene})}}, group});
  // The line of a block comes before the lines of its children, even though the text child of g
  // stands last in its content. ANN speaks gd but not the words of g itself, and top shows that
  // label and entity end with their scene.
  EXPECT_EQ(walk(d), expected({
                         {"a1", "In.", std::nullopt, std::nullopt, "Scene 1", "hangar"},
                         {"top", "Outside.", std::nullopt, std::nullopt},
                         {"n1", "Deep.", std::nullopt, std::nullopt},
                         {"g", "group words", std::nullopt, std::nullopt},
                         {"gd", "Both.", "Ann", std::nullopt},
                     }));
}

TEST(ScriptWalk, NodeTextJoinsOnlyTextChildren) {
  const Value node{
      {"type", "dialogue"},
      {"content",
       Value::array({Value{{"type", "text"}, {"text", "a"}}, Value{{"type", "hardBreak"}},
                     Value{{"type", "text"}, {"text", "b"}}, Value{{"type", "text"}, {"text", 3}},
                     Value{{"type", "mention"}, {"text", "x"}}})}};
  // A child counts only if its type is text and its text is a string, so the number 3 and the
  // mention add nothing and the hard break leaves no gap.
  EXPECT_EQ(node_text(node), "ab");
  EXPECT_EQ(node_text(Value("text")), "");
  // An attribute that is empty or not a string reads as absent.
  EXPECT_EQ(node_attr(Value{{"attrs", {{"id", ""}}}}, "id"), std::nullopt);
  EXPECT_EQ(node_attr(Value{{"attrs", {{"id", 7}}}}, "id"), std::nullopt);
}

}  // namespace
}  // namespace storloom::index::ingest
