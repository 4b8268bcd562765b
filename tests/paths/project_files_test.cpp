#include "paths/project_files.h"

#include <gtest/gtest.h>

#include <vector>

#include "plugins/json_strings.h"

namespace storloom::paths {
namespace {

TEST(ProjectFiles, TextTestsTellProjectFilesFromBookkeeping) {
  struct Case {
    const char* relative;
    bool state;
    bool project_json;
    bool visible;
  };
  const std::vector<Case> cases = {
      {"project.storloom.json", false, true, true},
      {"scripts/a.script.json", false, true, true},
      {"versions/journal.json", false, true, true},
      {".storloom", true, false, false},
      {".storloom/state/studio.json", true, false, false},
      {".storloom/", true, false, false},
      {".storloomx/a.json", false, true, false},
      {".storloom.json", false, true, false},
      {"sub/.storloom/a.json", false, true, false},
      {"audio/take.json", false, false, true},
      {"audiobook/a.json", false, true, true},
      {"sub/audio/a.json", false, true, true},
      {"notes/A.JSON", false, false, true},
      {"notes/a.json.txt", false, false, true},
      {".json", false, true, false},
      {"notebook/images/pic.png", false, false, true},
      {"", false, false, false},
      {"/scripts/a.json", false, true, false},
      {"scripts/a.json/", false, false, false},
      {"scripts//a.json", false, true, false},
      {"scripts/.hidden", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(is_state_path(c.relative), c.state);
    EXPECT_EQ(is_project_json_file(c.relative), c.project_json);
    EXPECT_EQ(is_visible_path(c.relative), c.visible);
  }
}

TEST(JsonStrings, KeepsTheStringElementsInOrder) {
  struct Case {
    const char* name;
    json::Value values;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"mixed",
       json::Value::array({"a", 1, nullptr, "b", true, json::Value::array({"c"}), "a"}),
       {"a", "b", "a"}},
      {"empty string kept", json::Value::array({""}), {""}},
      {"no strings", json::Value::array({1, 2.5, false}), {}},
      {"empty array", json::Value::array(), {}},
      {"not an array", json::Value("a"), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plugins::json_strings(c.values), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace storloom::paths
