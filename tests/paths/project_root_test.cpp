/*
 * Checks how a project folder is opened and what is said when that fails. open_root must turn
 * different spellings of a folder into one canonical path and refuse what is missing or no folder,
 * with exact errors. Separate tests cover the refusal of a linked manifest, the sentence chosen
 * for a system error, and the file that marks studio state. Links are treated differently on
 * purpose: followed for the root and the studio file, refused for the manifest.
 */
#include "paths/project_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace storloom::paths {
namespace {

namespace stdfs = std::filesystem;

TEST(OpenRoot, AnswersTheCanonicalFolder) {
  testing::TempDir temp;
  stdfs::create_directories(temp.path() / "projects" / "story");
  stdfs::create_directory_symlink("projects/story", temp.path() / "alias");
  // The last spelling needs the link followed before ".." is applied: alias leads to
  // projects/story, its parent is projects, and story lies below that. Cancelling "alias/.." as
  // text would give a story folder directly in the temporary folder, where there is none.
  for (const stdfs::path& folder :
       {temp.path() / "projects" / "story", temp.path() / "alias",
        temp.path() / "projects" / "." / "story" / "", temp.path() / "alias" / ".." / "story"}) {
    auto root = open_root(folder);
    // Records the failure and goes on, so one bad spelling does not hide the results of the
    // others.
    if (!root.has_value()) {
      ADD_FAILURE() << folder << ": " << root.error().message();
      continue;
    }
    // Compares the stored text. Comparing path objects goes by components and would let a doubled
    // separator pass.
    EXPECT_EQ(root->native(), (temp.path() / "projects" / "story").native()) << folder;
  }
}

TEST(OpenRoot, RefusesWhatIsNotAFolder) {
  testing::TempDir temp;
  temp.write("story.json", "{}");
  stdfs::create_symlink("story.json", temp.path() / "file-link");
  stdfs::create_symlink("gone", temp.path() / "dangling");
  const CommandError missing =
      CommandError(ErrorKind::kNotFound,
                   "StorLoom could not open that project folder. There is nothing at that path.")
          .with_detail("subject", {{"kind", "other"}, {"description", "project root"}});
  const CommandError file =
      CommandError(ErrorKind::kInvalid, "That is a file, not a project folder.")
          .with_detail("issues", json::Value::array());
  struct Case {
    const char* name;
    stdfs::path folder;
    CommandError expected;
  };
  // Links are judged by where they lead: a dangling one counts as missing, one to a file counts as
  // a file. Whatever exists but is no folder gets the file error, a device included.
  const std::vector<Case> cases = {
      {"missing folder", temp.path() / "nothing", missing},
      {"below a missing folder", temp.path() / "nothing" / "deeper", missing},
      {"dangling link", temp.path() / "dangling", missing},
      {"regular file", temp.path() / "story.json", file},
      {"link to a file", temp.path() / "file-link", file},
      {"character device", "/dev/null", file},
  };
  for (const Case& c : cases) {
    auto root = open_root(c.folder);
    if (root.has_value()) {
      ADD_FAILURE() << c.name << ": answered " << *root;
      continue;
    }
    EXPECT_EQ(root.error(), c.expected) << c.name;
  }
}

// The open refuses a manifest that is a link, wherever it leads, with the failure of a link met
// below the root; a manifest of any other kind, or none, is not its business.
TEST(LinkedManifest, IsRefusedWhereverItLeads) {
  testing::TempDir temp;
  temp.write("elsewhere.json", "{}");
  temp.write("inside/notes.json", "{}");
  stdfs::create_symlink("notes.json", temp.path() / "inside" / "project.storloom.json");
  temp.write("dangling/notes.json", "{}");
  stdfs::create_symlink("gone.json", temp.path() / "dangling" / "project.storloom.json");
  stdfs::create_directory(temp.path() / "linked");
  stdfs::create_symlink(temp.path() / "elsewhere.json",
                        temp.path() / "linked" / "project.storloom.json");
  temp.write("plain/project.storloom.json", "{}");
  stdfs::create_directory(temp.path() / "none");
  // Built through root_open_error from the link-loop code, so the refusal must equal what the open
  // would report for such a link.
  const CommandError refused =
      root_open_error(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  for (const char* folder : {"inside", "dangling", "linked"}) {
    auto checked = refuse_linked_manifest(temp.path() / folder);
    ASSERT_FALSE(checked.has_value()) << folder;
    EXPECT_EQ(checked.error(), refused) << folder;
  }
  for (const char* folder : {"plain", "none"}) {
    EXPECT_TRUE(refuse_linked_manifest(temp.path() / folder).has_value()) << folder;
  }
}

TEST(OpenRoot, ReasonSentenceFollowsTheKindOfFailure) {
  struct Case {
    int error;
    const char* text;
  };
  // Only "not there" and "not allowed" have sentences of their own, and EACCES and EPERM share
  // one. Other codes fall back to the general advice, shown here with ENOTDIR and EIO.
  const std::vector<Case> cases = {
      {ENOENT, "There is nothing at that path."},
      {EACCES, "This computer will not let StorLoom read that folder."},
      {EPERM, "This computer will not let StorLoom read that folder."},
      {ENOTDIR, "Check that the folder is still where it was."},
      {EIO, "Check that the folder is still where it was."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(root_error_text(std::error_code(c.error, std::generic_category())), c.text)
        << c.error;
  }
}

TEST(StudioState, IsARegularFileInTheStateFolder) {
  testing::TempDir temp;
  const stdfs::path root = temp.path();
  EXPECT_EQ(studio_state_path(root).native(), (root / ".storloom/state/studio.json").native());
  EXPECT_FALSE(has_studio_state(root));

  // Besides the folder in the file's place this creates .storloom/state. Removing the last part
  // below leaves those parents, which the link needs.
  stdfs::create_directories(studio_state_path(root));
  EXPECT_FALSE(has_studio_state(root)) << "a folder of that name is no agreement";
  stdfs::remove(studio_state_path(root));

  temp.write("elsewhere.json", "{}");
  // A relative link target counts from the folder that holds the link, so two steps up from
  // .storloom/state is the root.
  stdfs::create_symlink("../../elsewhere.json", studio_state_path(root));
  EXPECT_TRUE(has_studio_state(root)) << "links are followed";
  // Removes the link and not its target. Left in place, it would lead the next write to
  // elsewhere.json and no regular file would be made here.
  stdfs::remove(studio_state_path(root));

  temp.write(".storloom/state/studio.json", "{}");
  EXPECT_TRUE(has_studio_state(root));
  // A root that does not exist answers false and is not a failure.
  EXPECT_FALSE(has_studio_state(root / "missing-root"));
}

}  // namespace
}  // namespace storloom::paths
