/*
 * Pins down which plugin ids, package paths and program commands are accepted, and the exact text
 * that accepted ones turn into. Tables of inputs run through one function each, and a failure
 * names its input. Passing one check does not settle the next: a valid id may still get no folder,
 * and a path that can be normalized may still be refused when joined as it stands.
 */
#include "plugins/identity.h"

#include <gtest/gtest.h>

#include <string>

namespace storloom::plugins {
namespace {

using namespace std::string_literals;

TEST(PluginId, AcceptsOnlyDottedLowercaseLabels) {
  // This sits right on the limit: one more byte, as in longest + "c", makes 129 and is refused. A
  // label of 65 bytes passes, so it is the whole id that is measured.
  const std::string longest = std::string(62, 'a') + "." + std::string(65, 'b');  // 128 bytes
  // The id is a std::string because a plain C string would end at the NUL in "a.b\0c" and test
  // "a.b", which is accepted.
  const struct {
    std::string id;
    bool accepted;
  } cases[] = {
      {"com.acme.my-plugin", true},
      {"a.b", true},
      {"x1.y-2-z", true},
      {"0.9", true},
      {longest, true},
      {longest + "c", false},
      {"acme", false},
      {"a", false},
      {"a.", false},
      {".a", false},
      {"a..b", false},
      {"com..acme", false},
      {"com.-acme", false},
      {"com.acme-", false},
      {"a.-b", false},
      {"a.b-", false},
      {"a.b--c", false},
      {"A.b", false},
      {"Com.acme", false},
      {"com.acme_tool", false},
      {"com.ac me", false},
      {"", false},
      {"a.b\0c"s, false},
      {"a.\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plugin_id(c.id), c.accepted) << c.id;
}

TEST(PluginId, TheSecretsListIsNoPluginFolder) {
  // Two lowercase labels make this a valid id, so the refusal has to come from plugin_folder,
  // which answers as for a plugin that is not there.
  EXPECT_TRUE(is_plugin_id("secrets.json"));
  auto folder = plugin_folder("/p", "secrets.json");
  ASSERT_FALSE(folder);
  EXPECT_EQ(json::value_to_string(folder.error().to_value()),
            R"({"message":"That plugin is not installed on this computer.","reason":"not-found",)"
            R"("subject":{"id":"secrets.json","kind":"extension"}})");
  EXPECT_EQ(plugin_folder("/p", "a.b").value(), std::filesystem::path("/p/a.b"));
  EXPECT_FALSE(plugin_folder("/p", "../x"));
}

TEST(PluginPath, NormalizesOrRefuses) {
  // Empty and "." segments fall away, so "dist//./plugin.js" becomes "dist/plugin.js". A ".." is
  // refused even where the result would stay inside, as in "a/../b", while three dots are an
  // ordinary name.
  const struct {
    std::string path;
    const char* normalized;  // nullptr: refused
  } cases[] = {
      {"main.js", "main.js"}, {"dist//./plugin.js", "dist/plugin.js"},
      {"./x.js", "x.js"},     {"a/b/", "a/b"},
      {"a/.../b", "a/.../b"}, {"../x", nullptr},
      {"a/../b", nullptr},    {"dir/../x.js", nullptr},
      {"C:x", nullptr},       {"c:", nullptr},
      {"a/b:c", nullptr},     {"/etc/x", nullptr},
      {"a\\b", nullptr},      {"a\0b"s, nullptr},
      {".", nullptr},         {"", nullptr},
      {"//", nullptr},        {"1:x", nullptr},  // ":" in a segment, though no drive
  };
  for (const auto& c : cases) {
    auto normalized = normalize_plugin_path(c.path);
    if (c.normalized == nullptr) {
      EXPECT_FALSE(normalized) << c.path << " gave " << normalized.value_or("");
    } else {
      EXPECT_EQ(normalized.value_or("(refused)"), c.normalized) << c.path;
    }
  }
}

TEST(PluginPath, JoinInsideKeepsPlainNamesOnly) {
  EXPECT_EQ(join_inside("/base", "a/b").value(), std::filesystem::path("/base/a/b"));
  // Nothing is tidied here: "a/./b" is refused, although normalize_plugin_path drops such a
  // segment.
  for (const char* bad : {"../a", "a/..", "/a", "", "a/./b"}) {
    EXPECT_FALSE(join_inside("/base", bad)) << bad;
  }
}

TEST(PluginProgram, ClassifiesCommands) {
  using K = ProgramKind;
  // A slash makes the difference between the accepted kinds: "node" stays a bare name, while
  // "./bin/run" is a path and comes back as "bin/run". Outer spaces are refused, not trimmed.
  const struct {
    std::string command;
    K::Kind kind;
    const char* text;
  } cases[] = {
      {"node", K::kBareName, "node"},
      {"python3.11", K::kBareName, "python3.11"},
      {"./bin/run", K::kPath, "bin/run"},
      {"bin//run", K::kPath, "bin/run"},
      {"bin\\run", K::kRefused, ""},
      {" node", K::kRefused, ""},
      {"node\u00a0", K::kRefused, ""},
      {"..", K::kRefused, ""},
      {".", K::kRefused, ""},
      {"c:node", K::kRefused, ""},
      {"", K::kRefused, ""},
      {"no\0de"s, K::kRefused, ""},
      {"../run", K::kRefused, ""},
      {"/usr/bin/node", K::kRefused, ""},
  };
  for (const auto& c : cases) {
    const ProgramKind program = classify_program(c.command);
    EXPECT_EQ(program.kind, c.kind) << c.command;
    if (c.kind != K::kRefused) {
      EXPECT_EQ(program.text, c.text) << c.command;
    }
  }
}

}  // namespace
}  // namespace storloom::plugins
