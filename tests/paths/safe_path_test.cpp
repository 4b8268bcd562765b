/*
 * Checks resolve_in_project against a real folder tree, built afresh for each test, with symbolic
 * links that stay inside the root, leave it, dangle or loop. The main table pairs a path text with
 * the place below the root it must lead to, or with a refusal. The other tests cover the wording
 * of a refusal and a root that is gone or is itself a link.
 */
#include "paths/safe_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace storloom::paths {
namespace {

namespace stdfs = std::filesystem;

// temp/
//   proj/             the project root
//   proj-old/         a sibling whose name begins with the root's name
//   outside/
class SafePathTest : public ::testing::Test {
 protected:
  // The files come first because the links are created inside root_, which must exist by then.
  // Link targets are relative to the folder holding the link, so ../outside means temp/outside.
  void SetUp() override {
    root_ = temp_.path() / "proj";
    temp_.write("proj/scripts/a.script.json", "{}\n");
    temp_.write("proj/notes/real.txt", "real");
    temp_.write("proj-old/file.txt", "old");
    temp_.write("outside/secret.txt", "secret");
    stdfs::create_symlink("notes/real.txt", root_ / "link-inside");
    stdfs::create_directory_symlink("notes", root_ / "dir-inside");
    stdfs::create_symlink("../outside/secret.txt", root_ / "link-out");
    stdfs::create_directory_symlink("../outside", root_ / "dir-out");
    stdfs::create_directory_symlink("../proj-old", root_ / "sibling-link");
    stdfs::create_symlink("not-there", root_ / "dangling");
    stdfs::create_symlink("../nowhere", root_ / "dangling-out");
    stdfs::create_symlink("loop", root_ / "loop");
  }

  testing::TempDir temp_;
  stdfs::path root_;
};

TEST_F(SafePathTest, ResolvesInsideAndRefusesEverythingElse) {
  struct Case {
    std::string relative;
    std::optional<std::string> expected;  // below the root; none: refused
  };
  // A part of two dots is refused even where the path would stay inside, as in
  // scripts/../scripts/a.script.json. A missing plain file is accepted, but a dangling link is
  // not, even when its target would lie inside. The explicit lengths 20 and 10 keep the NUL and
  // the text after it in the string.
  const std::vector<Case> cases = {
      {"", ""},
      {".", ""},
      {"scripts/a.script.json", "scripts/a.script.json"},
      {"./scripts//a.script.json/", "scripts/a.script.json"},
      {"scripts\\a.script.json", "scripts/a.script.json"},
      {"new/deeper/file.json", "new/deeper/file.json"},
      {"C:/x.txt", "C:/x.txt"},
      {"C:\\x.txt", "C:/x.txt"},
      {".storloom/state/studio.json", ".storloom/state/studio.json"},
      // An existing link inside answers the file it leads to.
      {"link-inside", "notes/real.txt"},
      {"dir-inside/real.txt", "notes/real.txt"},
      // A missing file below a folder link inside answers the joined form.
      {"dir-inside/new/file.txt", "dir-inside/new/file.txt"},
      {"..", std::nullopt},
      {"../proj/scripts/a.script.json", std::nullopt},
      {"scripts/../scripts/a.script.json", std::nullopt},
      {"scripts\\..\\notes", std::nullopt},
      {"new/..", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\scripts\\a.script.json", std::nullopt},
      {"//scripts", std::nullopt},
      {"link-out", std::nullopt},
      {"dir-out/secret.txt", std::nullopt},
      {"dir-out/new.txt", std::nullopt},
      {"dir-out/new/deeper.txt", std::nullopt},
      {"sibling-link/file.txt", std::nullopt},
      {"sibling-link/new.txt", std::nullopt},
      {"dangling", std::nullopt},
      {"dangling/below.txt", std::nullopt},
      {"dangling-out", std::nullopt},
      {"loop", std::nullopt},
      {std::string("notes\0/../../outside", 20), std::nullopt},
      {std::string("link-out\0x", 10), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("relative: " + c.relative);
    auto resolved = resolve_in_project(root_, c.relative);
    if (!c.expected) {
      // A result that holds a value has no error to compare, so the row is reported and the loop
      // moves on.
      if (resolved.has_value()) {
        ADD_FAILURE() << "answered " << *resolved;
        continue;
      }
      EXPECT_EQ(resolved.error(), outside_project(c.relative));
      continue;
    }
    if (!resolved.has_value()) {
      ADD_FAILURE() << resolved.error().message();
      continue;
    }
    // Joining an empty path would give proj/ instead of proj, and the comparison of native text
    // below would see that separator as a difference.
    const stdfs::path expected = c.expected->empty() ? root_ : root_ / *c.expected;
    EXPECT_EQ(resolved->native(), expected.native());
  }
}

// Backslashes count as separators when resolving, yet the message must quote them unchanged.
TEST_F(SafePathTest, RefusalNamesTheTextAsReceived) {
  auto resolved = resolve_in_project(root_, "..\\notes\\x.txt");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().to_value(),
            json::Value({{"reason", "permission-denied"},
                         {"message",
                          "StorLoom only opens files inside the project, and ..\\notes\\x.txt is "
                          "not one of them."},
                         {"partition", "project"}}));
}

// Even the empty path, which otherwise answers the root, is refused here. A missing file is
// accepted only below a root that exists.
TEST_F(SafePathTest, RemovedRootRefusesEveryPath) {
  stdfs::remove_all(root_);
  for (const char* relative : {"", ".", "scripts/a.script.json", "new/file.txt"}) {
    EXPECT_FALSE(resolve_in_project(root_, relative).has_value()) << relative;
  }
}

// The file really lies in proj/scripts, which is not below alias as written, so the same relative
// path that works from root_ is refused.
TEST_F(SafePathTest, RootReachedThroughALinkHoldsNoExistingPath) {
  const stdfs::path alias = temp_.path() / "alias";
  stdfs::create_directory_symlink("proj", alias);
  EXPECT_FALSE(resolve_in_project(alias, "scripts/a.script.json").has_value());
}

}  // namespace
}  // namespace storloom::paths
