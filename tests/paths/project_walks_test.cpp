/*
 * Compares two walks over a project: list_project_files, which covers the whole tree, and
 * files_under, which starts at one folder. Both answer paths relative to the root and leave out
 * links, but they differ on hidden names, temporary folders, backslashes and the order of the
 * result. The tests run them on the same trees to keep those differences deliberate. Further tests
 * cover folders that vanish or fail during a walk, names that are not UTF-8, and the helpers that
 * note such names and make paths relative.
 */
#include "paths/project_walks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/file_fakes.h"
#include "support/log_capture.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace storloom::paths {
namespace {

using testing::TempDir;
using Paths = std::vector<std::string>;
namespace stdfs = std::filesystem;

// One project that exercises every rule on which the two walks agree or differ.
void write_fixture(const TempDir& project) {
  // Several names come in pairs that differ in one respect: versions at the top and below graphs,
  // an extension in lower and upper case, a folder "a" beside "a.json", and state beside cache.
  for (const char* file :
       {"project.storloom.json", "notes.json", "notes.json.storloom-tmp", ".hidden.json",
        "versions/a.json", "graphs/versions/a.json", "graphs/g1/loose.json",
        "graphs/g1/seq-1.json.storloom-tmp", "scripts/s.script.json", "scripts/A.JSON",
        "entities/.hidden.json", "entities/t/ab/abc.json", "audio/take.json",
        ".storloom/cache/index.db", ".storloom/state/state.db", "Zeta.json", "alpha.json", "a.json",
        "a/b.json"}) {
    project.write(file, "{}\n");
  }
  stdfs::create_symlink("s.script.json", project.path() / "scripts/link.script.json");
  // The target lies inside the project, so a walk that followed the link would list the files of
  // graphs a second time under entities/linked.
  stdfs::create_directory_symlink(project.path() / "graphs", project.path() / "entities/linked");
  stdfs::create_symlink("nowhere.json", project.path() / "dangling.json");
}

// Used for list_project_files, whose order these tests leave open. Results of files_under are
// compared as they come, since their order is part of the rule.
Paths sorted(Paths paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(ProjectWalks, ListProjectFilesSkipsHiddenTemporaryVersionsAndLinks) {
  TempDir project;
  write_fixture(project);
  auto listed = list_project_files(project.path());
  ASSERT_TRUE(listed.has_value()) << listed.error().to_text();
  // "versions" is left out only at the top, so graphs/versions/a.json stays. The extension is
  // matched without regard to case, which keeps scripts/A.JSON.
  EXPECT_EQ(
      sorted(*listed),
      (Paths{"Zeta.json", "a.json", "a/b.json", "alpha.json", "audio/take.json",
             "entities/t/ab/abc.json", "graphs/g1/loose.json", "graphs/versions/a.json",
             "notes.json", "project.storloom.json", "scripts/A.JSON", "scripts/s.script.json"}));
}

TEST(ProjectWalks, FilesUnderListsHiddenNamesSortedButNeverTheCache) {
  TempDir project;
  write_fixture(project);
  struct Case {
    const char* folder;
    Paths expected;
  };
  // Hidden names count here, and files need not be JSON, so state.db is listed while the cache
  // beside it is not. A folder that does not exist gives an empty list. A link met on the way is
  // passed over, as the first row shows, while one used as the start gives paths under its real
  // folder.
  const std::vector<Case> cases = {
      {"entities", {"entities/.hidden.json", "entities/t/ab/abc.json"}},
      {"graphs", {"graphs/g1/loose.json", "graphs/versions/a.json"}},
      {"scripts", {"scripts/A.JSON", "scripts/s.script.json"}},
      {".storloom", {".storloom/state/state.db"}},
      {"templates", {}},
      // A link to a folder is resolved when it is the start folder and lies inside.
      {"entities/linked", {"graphs/g1/loose.json", "graphs/versions/a.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto listed = files_under(project.path(), c.folder);
    ASSERT_TRUE(listed.has_value()) << listed.error().to_text();
    EXPECT_EQ(*listed, c.expected);
  }
}

TEST(ProjectWalks, FilesUnderSortsByBytes) {
  TempDir project;
  for (const char* file :
       {"graphs/alpha.json", "graphs/a/b.json", "graphs/Zeta.json", "graphs/a.json"}) {
    project.write(file, "{}");
  }
  auto listed = files_under(project.path(), "graphs");
  ASSERT_TRUE(listed.has_value());
  // Whole paths are compared byte by byte: "Z" comes before "a", and "." before "/". So a.json
  // precedes a/b.json, although sorting names folder by folder would put the folder "a" first.
  EXPECT_EQ(*listed,
            (Paths{"graphs/Zeta.json", "graphs/a.json", "graphs/a/b.json", "graphs/alpha.json"}));
}

// Where the two walks read the same names differently: a folder named like a temporary file and
// a backslash in a name.
TEST(ProjectWalks, TemporaryFoldersAndBackslashesDependOnTheWalk) {
  TempDir project;
  for (const char* file : {"graphs/g1/loose.json", "graphs/g2.storloom-tmp/loose.json",
                           "graphs/g3/seq-1.json.storloom-tmp", "graphs/a\\b.json"}) {
    project.write(file, "{}");
  }
  auto listed = list_project_files(project.path());
  ASSERT_TRUE(listed.has_value()) << listed.error().to_text();
  // This walk skips the folder with the temporary suffix together with its contents, and keeps the
  // backslash as part of the name.
  EXPECT_EQ(sorted(*listed), (Paths{"graphs/a\\b.json", "graphs/g1/loose.json"}));
  auto under = files_under(project.path(), "graphs");
  ASSERT_TRUE(under.has_value()) << under.error().to_text();
  // This walk enters that folder and applies the suffix rule to files only. It also turns the
  // backslash into a slash, so the file "a\b.json" is answered as if it lay in a folder "a".
  EXPECT_EQ(*under, (Paths{"graphs/a/b.json", "graphs/g1/loose.json",
                           "graphs/g2.storloom-tmp/loose.json"}));
}

TEST(ProjectWalks, FailuresOfTheTwoWalks) {
  TempDir project;
  project.write("graphs", "a file where a folder is expected");

  // Something that exists but is no folder is an error, unlike a missing folder, which gives an
  // empty list.
  auto file_as_folder = files_under(project.path(), "graphs");
  ASSERT_FALSE(file_as_folder.has_value());
  EXPECT_EQ(file_as_folder.error().kind(), ErrorKind::kInternal);

  auto outside = files_under(project.path(), "../elsewhere");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind(), ErrorKind::kPermissionDenied);

  // A vanished root is empty for both walks.
  auto vanished = list_project_files(project.path() / "gone");
  ASSERT_TRUE(vanished.has_value());
  EXPECT_TRUE(vanished->empty());
  Paths out;
  // collect_files takes the root and the start folder separately. It must treat a missing start as
  // success and leave the output empty.
  auto step = collect_files(project.path(), project.path() / "gone", out);
  ASSERT_TRUE(step.has_value()) << step.error().to_text();
  EXPECT_TRUE(out.empty());
}

// A folder removed just as the walk comes to it is gone, in both walks; a folder that cannot be
// read for another reason still fails them.
TEST(ProjectWalks, AFolderThatVanishesDuringTheWalkIsGone) {
  struct Case {
    const char* name;
    // What happens as the walk is about to open the folder. An empty error code lets the open go
    // ahead, so the "removed" case meets the real absence; any other code is answered in place of
    // the open.
    std::error_code (*act)(const stdfs::path& folder);
    bool fails;
  };
  const std::vector<Case> cases = {
      {"removed",
       [](const stdfs::path& folder) {
         stdfs::remove_all(folder);
         return std::error_code();
       },
       false},
      {"unreadable", [](const stdfs::path&) { return std::make_error_code(std::errc::io_error); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir project;
    for (const char* file : {"graphs/a/one.json", "graphs/b/two.json", "graphs/c/three.json"}) {
      project.write(file, "{}");
    }
    testing::ScriptedOps ops;
    ops.before_open_folder = [&](const stdfs::path& folder) {
      // Only the middle one of three folders is disturbed, so the expected result also shows that
      // the walk goes on to the folders after it.
      return folder == project.path() / "graphs/b" ? c.act(folder) : std::error_code();
    };
    fs::ScopedFileOps installed(ops);
    auto under = files_under(project.path(), "graphs");
    auto listed = list_project_files(project.path());
    if (c.fails) {
      EXPECT_FALSE(under.has_value());
      EXPECT_FALSE(listed.has_value());
      continue;
    }
    // The folder that vanished costs only its own file; the files of its neighbours are still
    // listed.
    ASSERT_TRUE(under.has_value()) << under.error().to_text();
    EXPECT_EQ(*under, (Paths{"graphs/a/one.json", "graphs/c/three.json"}));
    ASSERT_TRUE(listed.has_value()) << listed.error().to_text();
    EXPECT_EQ(sorted(*listed), (Paths{"graphs/a/one.json", "graphs/c/three.json"}));
  }
}

TEST(ProjectWalks, ListRegularFilesOnlyAndLeaveOutNamesThatAreNotUtf8WithOneLogLine) {
  TempDir project;
  project.write("entities/t/ab/abc.json", "{}");
  project.write("scripts/s.script.json", "{}");
  project.write("scripts/bad\xff\xfe.script.json", "{}");
  // Here the folder's name is the undecodable part. The walk leaves out the folder as a whole, so
  // the warning names the folder and not the file in it.
  project.write("entities/x\xfe/e.json", "{}");
  project.write("entities/t/ab/\xc3(.json", "{}");
  ASSERT_TRUE(testing::make_fifo(project.path() / "scripts/fifo.script.json"));
  ASSERT_TRUE(testing::make_fifo(project.path() / "entities/t/ab/abfifo.json"));
  testing::BoundSocket socket(project.path() / "scripts/socket.script.json");
  ASSERT_TRUE(socket.bound());
  // The names as they appear in the log, with each undecodable byte shown as U+FFFD. In the last
  // one C3 opens a two-byte sequence, but "(" cannot continue it, so only C3 is replaced and "("
  // stays.
  const std::vector<std::string> odd = {"scripts/bad\xEF\xBF\xBD\xEF\xBF\xBD.script.json",
                                        "entities/x\xEF\xBF\xBD",
                                        "entities/t/ab/\xEF\xBF\xBD(.json"};
  // Each walk names every name it left out in one warning.
  auto expect_logged = [&](const testing::LogCapture& log, std::vector<std::string> expected) {
    const std::vector<std::string> lines = log.lines();
    // A failed ASSERT leaves only this lambda. It is needed before front(), which must not be
    // called on an empty vector.
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines.front();
    EXPECT_NE(line.find("[warning]"), std::string::npos) << line;
    for (const std::string& path : expected) EXPECT_NE(line.find(path), std::string::npos) << path;
  };

  {
    // Each walk gets a capture of its own, as the count of one line would fail if two walks wrote
    // into the same capture.
    testing::LogCapture log;
    auto listed = list_project_files(project.path());
    ASSERT_TRUE(listed.has_value()) << listed.error().to_text();
    EXPECT_EQ(sorted(*listed), (Paths{"entities/t/ab/abc.json", "scripts/s.script.json"}));
    expect_logged(log, odd);
  }
  struct Case {
    const char* folder;
    Paths expected;
    std::vector<std::string> logged;
  };
  // A walk reports only names it meets below its start folder, yet still as paths from the project
  // root. Starting at entities/t therefore leaves entities/x out of the expected names.
  const std::vector<Case> cases = {
      {"entities", {"entities/t/ab/abc.json"}, {odd[1], odd[2]}},
      {"entities/t", {"entities/t/ab/abc.json"}, {odd[2]}},
      {"scripts", {"scripts/s.script.json"}, {odd[0]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    testing::LogCapture log;
    auto under = files_under(project.path(), c.folder);
    ASSERT_TRUE(under.has_value()) << under.error().to_text();
    EXPECT_EQ(*under, c.expected);
    expect_logged(log, c.logged);
  }
}

TEST(ProjectWalks, UndecodableNamesAcceptsTextAndNotesTheRest) {
  UndecodableNames names;
  EXPECT_TRUE(names.accept("scripts/caf\xC3\xA9.script.json"));
  EXPECT_TRUE(names.accept(""));
  EXPECT_FALSE(names.accept("a/\xED\xA0\x80.json"));  // a surrogate
  EXPECT_FALSE(names.accept("b/\xC0\xAF.json"));      // an overlong "/"
  // One replacement stands for each bad byte: three for the surrogate, two for the overlong form.
  // Refused paths are kept in the order they were offered.
  EXPECT_EQ(names.paths(), (Paths{"a/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.json",
                                  "b/\xEF\xBF\xBD\xEF\xBF\xBD.json"}));
  testing::LogCapture log;
  // With no name noted, log must write nothing, so an ordinary walk adds no warning.
  UndecodableNames().log();
  EXPECT_TRUE(log.lines().empty());
}

TEST(ProjectWalks, ProjectRelativeComparesWholeComponents) {
  struct Case {
    const char* root;
    const char* path;
    std::optional<std::string> expected;
  };
  // "/p/ab" starts with the text "/p/a" but is a different component, so it lies outside. The root
  // itself gives an empty string, which differs from the none given for paths outside. A trailing
  // slash on the root changes nothing, and a backslash comes out as a slash.
  const std::vector<Case> cases = {
      {"/p/a", "/p/ab/c", std::nullopt},
      {"/p/a", "/p/a/x\\y", "x/y"},
      {"/p/a", "/p/a", ""},
      {"/p/a/", "/p/a/b/c.json", "b/c.json"},
      {"/p/a", "/p", std::nullopt},
      {"/p/a", "/q/a/b", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.path);
    EXPECT_EQ(project_relative(c.root, c.path), c.expected);
  }
}

}  // namespace
}  // namespace storloom::paths
