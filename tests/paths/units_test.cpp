/*
 * Checks the mapping between project paths and units, the small JSON objects that say which kind
 * of thing a file holds and under which ids. Reading a path is lenient: it can yield a unit with
 * an empty or overlong id. Building a path is strict and answers nothing for such ids, so the two
 * directions are not exact inverses. The later tests cover the helpers around this mapping: lists
 * of paths, membership in a flow, valid ids and shard folders.
 */
#include "paths/units.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace storloom::paths {
namespace {

using json::Value;

// One row either starts from a path (path set) and follows its unit back to a path, or starts
// from a unit (path null) and checks only the way back.
struct UnitCase {
  // Shown by SCOPED_TRACE, so a failure names its row.
  const char* name;
  std::optional<std::string> path;
  Value unit;  // null: the path names no unit
  // The path built from the unit, which may differ from path; none when the unit has no path.
  std::optional<std::string> back;
};

// Builds a valid id of an exact length, for testing both sides of the 128-byte limit.
std::string id_of(std::size_t bytes) { return std::string(bytes, 'a'); }

TEST(Units, PathsAndUnitsMapBothWays) {
  const std::string id128 = id_of(128);
  const std::string id129 = id_of(129);
  // Rows differ in path and back where the mapping tidies its input. For example,
  // entities/hero/zz/ab12.json yields entity ab12, whose path back is entities/hero/ab/ab12.json,
  // because the shard is worked out again from the id. The name seq-.json is just the prefix and
  // the ending, 4 + 5 = 9 bytes, so its sequence is empty and has no path back.
  const std::vector<UnitCase> cases = {
      {"script",
       "scripts/act-1.script.json",
       {{"kind", "script"}, {"script", "act-1"}},
       "scripts/act-1.script.json"},
      {"backslash reads as slash",
       "scripts\\act-1.script.json",
       {{"kind", "script"}, {"script", "act-1"}},
       "scripts/act-1.script.json"},
      {"template",
       "templates/hero.json",
       {{"kind", "template"}, {"template", "hero"}},
       "templates/hero.json"},
      {"template keeps inner dots",
       "templates/a.script.json",
       {{"kind", "template"}, {"template", "a.script"}},
       "templates/a.script.json"},
      {"locale file",
       "loc/fr-FR/doc_1.json",
       {{"kind", "locale-file"}, {"locale", "fr-FR"}, {"document", "doc_1"}},
       "loc/fr-FR/doc_1.json"},
      {"page order",
       "entities/hero/index.json",
       {{"kind", "entity-index"}, {"template", "hero"}},
       "entities/hero/index.json"},
      {"entity called index below a shard",
       "entities/hero/in/index.json",
       {{"kind", "entity"}, {"template", "hero"}, {"entity", "index"}},
       "entities/hero/in/index.json"},
      {"shard folder is not examined",
       "entities/hero/zz/ab12.json",
       {{"kind", "entity"}, {"template", "hero"}, {"entity", "ab12"}},
       "entities/hero/ab/ab12.json"},
      {"one-character id is its own shard",
       "entities/t/q/x.json",
       {{"kind", "entity"}, {"template", "t"}, {"entity", "x"}},
       "entities/t/x/x.json"},
      {"empty template part",
       "entities//x/y.json",
       {{"kind", "entity"}, {"template", ""}, {"entity", "y"}},
       std::nullopt},
      {"loose cards",
       "graphs/g1/loose.json",
       {{"kind", "graph-loose"}, {"graph", "g1"}},
       "graphs/g1/loose.json"},
      {"sequence",
       "graphs/g1/seq-a.json",
       {{"kind", "graph-sequence"}, {"graph", "g1"}, {"sequence", "a"}},
       "graphs/g1/seq-a.json"},
      {"empty sequence has no path back",
       "graphs/g1/seq-.json",
       {{"kind", "graph-sequence"}, {"graph", "g1"}, {"sequence", ""}},
       std::nullopt},
      {"seq- and .json must not overlap", "graphs/g1/seq-json", nullptr, std::nullopt},
      {"seq- name too short", "graphs/g1/seq.json", nullptr, std::nullopt},
      {"empty script id has no path back",
       "scripts/.script.json",
       {{"kind", "script"}, {"script", ""}},
       std::nullopt},
      {"id of 128 bytes",
       "scripts/" + id128 + ".script.json",
       {{"kind", "script"}, {"script", id128}},
       "scripts/" + id128 + ".script.json"},
      {"id of 129 bytes has no path back",
       "scripts/" + id129 + ".script.json",
       {{"kind", "script"}, {"script", id129}},
       std::nullopt},
      {"flow in one file", "graphs/g1.graph.json", nullptr, std::nullopt},
      {"leading slash", "/scripts/a.script.json", nullptr, std::nullopt},
      {"doubled slash", "scripts//a.script.json", nullptr, std::nullopt},
      {"trailing slash", "templates/t.json/", nullptr, std::nullopt},
      {"case matters", "Scripts/a.script.json", nullptr, std::nullopt},
      {"upper-case ending", "templates/t.JSON", nullptr, std::nullopt},
      {"one part", "project.storloom.json", nullptr, std::nullopt},
      {"five parts", "entities/hero/ab/ab12/x.json", nullptr, std::nullopt},
      {"empty text", "", nullptr, std::nullopt},
      {"audio", "audio/take.json", nullptr, std::nullopt},
      // From a unit only.
      {"extra members are ignored",
       std::nullopt,
       {{"kind", "graph-loose"}, {"graph", "g1"}, {"note", 7}},
       "graphs/g1/loose.json"},
      {"id beginning with a full stop",
       std::nullopt,
       {{"kind", "template"}, {"template", ".hidden"}},
       std::nullopt},
      {"id holding a slash", std::nullopt, {{"kind", "script"}, {"script", "a/b"}}, std::nullopt},
      {"id holding a backslash",
       std::nullopt,
       {{"kind", "script"}, {"script", "a\\b"}},
       std::nullopt},
      {"id holding a blank", std::nullopt, {{"kind", "script"}, {"script", "a b"}}, std::nullopt},
      {"id holding non-ASCII",
       std::nullopt,
       {{"kind", "script"}, {"script", "caf\u00e9"}},
       std::nullopt},
      {"id that is not text", std::nullopt, {{"kind", "script"}, {"script", 12}}, std::nullopt},
      {"missing second id", std::nullopt, {{"kind", "entity"}, {"template", "hero"}}, std::nullopt},
      {"unknown kind", std::nullopt, {{"kind", "notebook"}, {"script", "a"}}, std::nullopt},
      {"kind that is not a valid id",
       std::nullopt,
       {{"kind", "script/"}, {"script", "a"}},
       std::nullopt},
      {"not an object", std::nullopt, Value::array({"script", "a"}), std::nullopt},
  };
  for (const UnitCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path) {
      std::optional<Value> unit = unit_for_path(*c.path);
      // names_unit must agree with unit_for_path on whether there is a unit, whatever its ids are
      // worth: scripts/.script.json names one although its id is empty.
      EXPECT_EQ(names_unit(*c.path), !c.unit.is_null());
      // A path without a unit leaves nothing to map back, so the row ends here.
      if (c.unit.is_null()) {
        EXPECT_FALSE(unit.has_value());
        continue;
      }
      EXPECT_EQ(unit, std::optional<Value>(c.unit));
    }
    // Rows with a path and rows without one meet here. The expected unit is used rather than the
    // parsed one, so the way back is checked even if the way there failed.
    EXPECT_EQ(path_for_unit(c.unit), c.back);
  }
}

// The mapping table cannot show the order, since its expected units put kind first and still
// compare equal. Walking the members does: document, kind, locale.
TEST(Units, UnitMembersAreWrittenInByteOrderOfTheirKeys) {
  std::optional<Value> unit = unit_for_path("loc/de/d1.json");
  ASSERT_TRUE(unit.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : unit->items()) keys.push_back(key);
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
  EXPECT_EQ(keys, (std::vector<std::string>{"document", "kind", "locale"}));
}

TEST(Units, ListKeepsFirstAppearanceAndDropsRepeatsAndStrangers) {
  // Repeats are judged by unit, not by text. Both spellings of the script give one unit, and so do
  // x1/x1.json and zz/x1.json, because the shard folder is not part of the unit. Seven paths
  // therefore leave three units.
  const std::vector<Value> units = units_for_paths(
      {"scripts/a.script.json", "notes.txt", "templates/t.json", "scripts\\a.script.json",
       "entities/h/x1/x1.json", "templates/t.json", "entities/h/zz/x1.json"});
  const std::vector<Value> expected = {
      {{"kind", "script"}, {"script", "a"}},
      {{"kind", "template"}, {"template", "t"}},
      {{"kind", "entity"}, {"template", "h"}, {"entity", "x1"}},
  };
  EXPECT_EQ(units, expected);
  // A list made up of strangers gives an empty result, not an error.
  EXPECT_TRUE(units_for_paths({"notes.txt", "graphs/g.graph.json"}).empty());
}

TEST(Units, UnitInGraphNeedsTheSameFlowAndAPath) {
  struct Case {
    const char* name;
    Value unit;
    bool expected;
  };
  // Two conditions must hold: the graph member equals the given id byte for byte, and the unit has
  // a path. The kind itself is not checked, so a script unit carrying graph g1 counts as part of
  // the flow, while a sequence unit lacking its sequence id does not.
  const std::vector<Case> cases = {
      {"loose cards of the flow", {{"kind", "graph-loose"}, {"graph", "g1"}}, true},
      {"sequence of the flow",
       {{"kind", "graph-sequence"}, {"graph", "g1"}, {"sequence", "s"}},
       true},
      {"another flow", {{"kind", "graph-loose"}, {"graph", "g2"}}, false},
      {"flow id differing in case", {{"kind", "graph-loose"}, {"graph", "G1"}}, false},
      {"sequence without a path", {{"kind", "graph-sequence"}, {"graph", "g1"}}, false},
      {"kind without a graph member", {{"kind", "script"}, {"script", "g1"}}, false},
      {"graph member on a kind that ignores it",
       {{"kind", "script"}, {"script", "a"}, {"graph", "g1"}},
       true},
      {"graph member not text", {{"kind", "graph-loose"}, {"graph", 1}}, false},
      {"not an object", Value("g1"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unit_in_graph("g1", c.unit), c.expected);
  }
}

TEST(Units, ValidIds) {
  struct Case {
    std::string id;
    bool valid;
  };
  // A valid id has 1 to 128 bytes, here ASCII letters, digits, underscore, hyphen and full stop,
  // and does not begin with a full stop, though it may end with one. The length 3 in the last row
  // keeps the NUL inside the string.
  const std::vector<Case> cases = {
      {"a", true},          {"Hero_2.v-1", true},
      {"0", true},          {"a.", true},
      {id_of(128), true},   {id_of(129), false},
      {"", false},          {".a", false},
      {"a/b", false},       {"a\\b", false},
      {"a b", false},       {"a:b", false},
      {"caf\u00e9", false}, {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_id(c.id), c.valid) << c.id;
  }
}

TEST(Units, ShardIsTheFirstTwoBytesOrTheFirstCharacter) {
  struct Case {
    const char* name;
    std::string id;
    std::string shard;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"one byte", "x", "x"},
      {"two bytes", "ab", "ab"},
      {"longer ASCII", "ab12", "ab"},
      {"two-byte character first", "\u00e9a", "\u00e9"},
      {"third byte inside a character", "a\u00e9", "a"},
      {"three-byte character first", "\u20acx", "\u20ac"},
      {"four-byte character first", "\U0001F600x", "\U0001F600"},
      {"only two bytes of a character", "\xE2\x82", "\xE2\x82"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shard_of(c.id), c.shard) << c.name;
  }
}

TEST(Units, ValidIdMemberReadsOnlyValidTextMembers) {
  // One member for each outcome: a valid id, text that breaks the id rules, and a value that is
  // not text.
  const Value unit = {{"ok", "hero"}, {"bad", ".x"}, {"number", 3}};
  EXPECT_EQ(valid_id_member(unit, "ok"), "hero");
  EXPECT_EQ(valid_id_member(unit, "bad"), std::nullopt);
  EXPECT_EQ(valid_id_member(unit, "number"), std::nullopt);
  EXPECT_EQ(valid_id_member(unit, "missing"), std::nullopt);
  // Anything but an object has no members to read, so an array that contains the name still yields
  // nothing.
  EXPECT_EQ(valid_id_member(Value::array({"ok"}), "ok"), std::nullopt);
}

}  // namespace
}  // namespace storloom::paths
