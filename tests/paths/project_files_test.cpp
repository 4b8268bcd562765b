/*
 * Checks the rules that sort project paths by their text alone: whether a path is state, project
 * JSON or visible, and which of three writers may write it. No file is created here, so the rows
 * hold for paths that do not exist. The two path tests are tables with one row for each path and
 * one column for each answer. A last test checks json_strings, which stands apart from the path
 * rules.
 */
#include "paths/project_files.h"

#include <gtest/gtest.h>

#include <string_view>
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
  // State needs the whole first part to be .storloom, so .storloomx is not state. Project JSON
  // needs a lower-case .json ending and leaves out state and the top audio folder, while
  // sub/audio/a.json counts. A path is visible when it has no empty part and no part that begins
  // with a dot, so .storloom.json is project JSON yet not visible.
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
  // The trace puts the path in each failure message, since the three checks would otherwise look
  // alike for every row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(is_state_path(c.relative), c.state);
    EXPECT_EQ(is_project_json_file(c.relative), c.project_json);
    EXPECT_EQ(is_visible_path(c.relative), c.visible);
  }
}

// Each writer's answer for every kind of path: the project's own files, reserved folders at the
// top and nested, case variants, takes, and texts a resolver would read differently.
TEST(ProjectFiles, EachWriterMayWriteItsOwnPathsOnly) {
  using namespace std::string_view_literals;
  // A string_view with its length lets two rows hold a NUL; as a C string the text
  // scripts/a\0b.script.json would end after scripts/a.
  struct Case {
    std::string_view relative;
    bool studio;
    bool bundle;
    bool restore;
  };
  // In these rows each policy allows at least what the one before it does. Studio takes only names
  // of known units, so scripts/s1.script.json passes and scripts/s1.json does not; bundle adds
  // other JSON outside the reserved folders; restore adds files that are no JSON, and takes.
  // Versions and .storloom at the top stay closed to all three, also when written with a leading
  // slash, a leading "." part or backslashes: versions\journal.json is refused like
  // versions/journal.json.
  const std::vector<Case> cases = {
      // The project's own files.
      {"project.storloom.json", true, true, true},
      {"naming.storloom.json", true, true, true},
      {"scripts/s1.script.json", true, true, true},
      {"templates/t1.json", true, true, true},
      {"loc/de/d1.json", true, true, true},
      {"graphs/g1/loose.json", true, true, true},
      {"graphs/g1/seq-1.json", true, true, true},
      {"entities/t1/ab/abc.json", true, true, true},
      // JSON that names no unit, and files that are no JSON.
      {"notes/plain.json", false, true, true},
      {"scripts/s1.json", false, true, true},
      {"scenes/one/loose.md", false, false, true},
      {"pictures/p.png", false, false, true},
      // Takes and the rest of "audio".
      {"audio", false, false, true},
      {"audio/take1.json", false, false, true},
      {"audio/de/line_de.wav", false, false, true},
      {"audio/line_de.wav", false, false, true},
      // The versions store.
      {"versions", false, false, false},
      {"versions/journal.json", false, false, false},
      {"versions/objects/ab/cdef", false, false, false},
      // The state folder.
      {".storloom", false, false, false},
      {".storloom/state/studio.json", false, false, false},
      {".storloom/cache/index.db", false, false, false},
      // Case counts: these are not the reserved folders.
      {"Versions/journal.json", false, true, true},
      {"VERSIONS", false, false, true},
      {"AUDIO/take1.json", false, true, true},
      {".Storloom/state/studio.json", false, false, true},
      {"Scripts/s1.script.json", false, true, true},
      {"scripts/s1.script.JSON", false, false, true},
      // Names that only begin like a reserved folder.
      {"versions.json", false, true, true},
      {"versionsx/a.json", false, true, true},
      {"audiobook/a.json", false, true, true},
      {".storloom.json", false, false, true},
      {".storloomx/a.json", false, false, true},
      // Reserved names below the top are ordinary folders, hidden ones excepted.
      {"graphs/versions/loose.json", true, true, true},
      {"loc/audio/d1.json", true, true, true},
      {"notes/versions/a.json", false, true, true},
      {"sub/.storloom/a.json", false, false, true},
      {"scripts/.hidden.script.json", false, false, true},
      // Texts a resolver reads differently: backslashes, empty, "." and ".." parts, colons, NUL.
      {"", false, false, true},
      {"/versions/journal.json", false, false, false},
      {"/scripts/s1.script.json", false, false, true},
      {"//.storloom/state/studio.json", false, false, false},
      {"./versions/journal.json", false, false, false},
      {"./project.storloom.json", false, false, true},
      {"versions\\journal.json", false, false, false},
      {".storloom\\state", false, false, false},
      {"scripts\\s1.script.json", false, false, true},
      {"\\versions", false, false, false},
      {"scripts//s1.script.json", false, false, true},
      {"scripts/s1.script.json/", false, false, true},
      {"scripts/../versions/journal.json", false, false, true},
      {"../versions/journal.json", false, false, true},
      {"scripts/a:b.script.json", false, false, true},
      {"scripts/a\0b.script.json"sv, false, false, true},
      {"versions\0/journal.json"sv, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.relative));
    EXPECT_EQ(may_write(c.relative, WritePolicy::kStudio), c.studio);
    EXPECT_EQ(may_write(c.relative, WritePolicy::kBundle), c.bundle);
    EXPECT_EQ(may_write(c.relative, WritePolicy::kRestore), c.restore);
  }
}

TEST(JsonStrings, KeepsTheStringElementsInOrder) {
  struct Case {
    const char* name;
    json::Value values;
    std::vector<std::string> expected;
  };
  // Only direct elements count: the "c" in the nested array is left out, while the repeated "a"
  // and an empty string are kept. A value that is no array gives an empty list, not an error.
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
