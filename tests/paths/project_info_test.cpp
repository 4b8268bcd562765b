/*
 * Pins down what read_project_info answers for a project folder: a name, an id and a studio flag,
 * or nothing. The tests build folders in a TempDir, call the function and compare the whole
 * optional, so a wrong field and a wrong refusal both show. A manifest that parses but has no
 * usable members still gives an answer, with the folder's name as the fallback. A manifest that is
 * absent, malformed or not a regular file gives none.
 */
#include "paths/project_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/special_files.h"
#include "support/temp_dir.h"

namespace storloom::paths {
namespace {

namespace stdfs = std::filesystem;

TEST(ProjectInfo, ReadsNameAndIdFromTheManifest) {
  struct Case {
    const char* name;
    std::optional<std::string> manifest;  // none: no manifest file
    std::optional<ProjectInfo> expected;
  };
  // An empty id stays an empty string, while a missing id or one of another type becomes none. A
  // name is trimmed at both ends with its inner spaces kept, and gives way to the folder's name
  // when nothing is left.
  const std::vector<Case> cases = {
      {"name and id", R"({"id": "p-1", "name": "The Heist", "format": 8})",
       ProjectInfo{"The Heist", "p-1", false}},
      {"name trimmed of Unicode white space",
       "{\"name\": \"\\u3000 Big  Story\\t\\u00a0\", \"id\": \"p\"}",
       ProjectInfo{"Big  Story", "p", false}},
      {"blank name and empty id", R"({"id": "", "name": "   "})",
       ProjectInfo{"my story", "", false}},
      {"name and id of other types", R"({"id": 7, "name": ["x"]})",
       ProjectInfo{"my story", std::nullopt, false}},
      {"top level is a list", R"([{"id": "p", "name": "n"}])",
       ProjectInfo{"my story", std::nullopt, false}},
      {"no members", "{}", ProjectInfo{"my story", std::nullopt, false}},
      {"not JSON", "name: The Heist", std::nullopt},
      {"repeated key", R"({"name": "a", "name": "b"})", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"name\": \"a\"}", std::nullopt},
      {"empty file", "", std::nullopt},
      {"no manifest", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    // No manifest above uses this name, so an expected "my story" can only come from the fallback.
    const stdfs::path folder = temp.path() / "my story";
    stdfs::create_directory(folder);
    if (c.manifest) temp.write("my story/project.storloom.json", *c.manifest);
    EXPECT_EQ(read_project_info(folder), c.expected);
  }
}

TEST(ProjectInfo, FolderNameComesFromTheCanonicalRoot) {
  testing::TempDir temp;
  temp.write("caf\xE9/project.storloom.json", "{}");
  // The link has a name of its own, so the second check would answer "alias" if the name came from
  // the path as given. In both answers the lone byte E9, which is not UTF-8, shows as one U+FFFD.
  stdfs::create_directory_symlink("caf\xE9", temp.path() / "alias");
  const ProjectInfo expected{"caf\uFFFD", std::nullopt, false};
  EXPECT_EQ(read_project_info(temp.path() / "caf\xE9"), expected);
  EXPECT_EQ(read_project_info(temp.path() / "alias"), expected);
}

TEST(ProjectInfo, StudioTellsWhetherTheAgreementFileExists) {
  testing::TempDir temp;
  temp.write("p/project.storloom.json", R"({"name": "P"})");
  EXPECT_EQ(read_project_info(temp.path() / "p"), (ProjectInfo{"P", std::nullopt, false}));
  // The file is added between two calls on the same folder, so the flag must follow the disk at
  // each call. An empty object is enough to set it.
  temp.write("p/.storloom/state/studio.json", "{}");
  EXPECT_EQ(read_project_info(temp.path() / "p"), (ProjectInfo{"P", std::nullopt, true}));
}

TEST(ProjectInfo, NoneWhenTheFolderIsNoProjectRoot) {
  testing::TempDir temp;
  temp.write("file.txt", "{}");
  // This makes a folder where the manifest belongs, so the name exists but is no file.
  stdfs::create_directories(temp.path() / "p" / "project.storloom.json");
  // A pipe in the manifest's place would never answer a read.
  stdfs::create_directory(temp.path() / "q");
  ASSERT_TRUE(testing::make_fifo(temp.path() / "q" / "project.storloom.json"));
  // A manifest that is a link is not read, wherever it leads.
  temp.write("elsewhere.json", R"({"name": "Elsewhere"})");
  temp.write("l/inside.json", R"({"name": "Inside"})");
  stdfs::create_symlink(temp.path() / "elsewhere.json",
                        temp.path() / "l" / "project.storloom.json");
  temp.write("m/inside.json", R"({"name": "Inside"})");
  stdfs::create_symlink("inside.json", temp.path() / "m" / "project.storloom.json");
  for (const stdfs::path& folder :
       {temp.path() / "missing", temp.path() / "file.txt", temp.path() / "p", temp.path() / "q",
        temp.path() / "l", temp.path() / "m"}) {
    EXPECT_EQ(read_project_info(folder), std::nullopt) << folder;
  }
}

}  // namespace
}  // namespace storloom::paths
