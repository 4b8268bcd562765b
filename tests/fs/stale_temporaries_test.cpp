// The sweep of left-over temporaries on real folders: which names go and which stay, by age, by
// process, and around symbolic links.
#include "fs/stale_temporaries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fs/atomic_file.h"
#include "support/file_fakes.h"
#include "support/temp_dir.h"

namespace storloom::fs {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;

// Above the largest pid_max Linux allows: no live process has it.
constexpr pid_t kGonePid = 4'194'305;

// Writes first and sets the age afterwards, as writing would renew the modification time.
stdfs::path plant(const TempDir& dir, const std::string& relative, seconds old) {
  const stdfs::path file = dir.write(relative, "left over");
  testing::set_age(file, old);
  return file;
}

// The default process is gone, so it gives no reason to keep the file. With the last two numbers
// fixed, the same target and pid give the same name again, which the link test uses to find a file
// it planted.
std::string temporary(std::string_view target, pid_t pid = kGonePid) {
  return temporary_name(temporary_prefix(target), pid, 49'399'971, 3);
}

TEST(StaleTemporaries, OnlyTheWritersOwnNamesGoWhereverTheyLie) {
  TempDir dir;
  // Everywhere StorLoom writes: the project's files, its own state, the versions store.
  const std::vector<std::string> folders = {
      "",          "entities/character/ab/", ".storloom/state/",
      "versions/", "versions/objects/",      "audio/takes/a/b/c/d/"};
  // Includes an empty target, one with bytes outside ASCII, and one of 300 bytes with very large
  // numbers. That last one can be planted only if the prefix is shortened, as Linux file systems
  // commonly allow 255 bytes in a name.
  const std::vector<std::string> removed_names = {
      temporary("index.json"),
      temporary("object"),
      temporary(""),
      temporary("take.12-ab.wav"),
      temporary("\xE8\xAA\x9E.json"),
      temporary_name(temporary_prefix(std::string(300, 'x')), 2'147'483'647, 999'999'999,
                     UINT64_MAX)};
  // Near misses: no numbers before the ending, a letter within the first number, capitals in the
  // second, text after the ending, or another ending altogether. All are planted ten minutes old,
  // so only the name can save them.
  const std::vector<std::string> kept_names = {"notes.storloom-tmp",
                                               ".notes.storloom-tmp",
                                               ".secrets.json.storloom-tmp",
                                               ".x.12-ab.storloom-tmp.bak",
                                               ".x.1a-ab.storloom-tmp",
                                               ".x.12-AB.storloom-tmp",
                                               "x.json.storloom-part",
                                               "draft.tmp",
                                               "index.json",
                                               ".index.json"};
  std::vector<stdfs::path> removed;
  std::vector<stdfs::path> kept;
  for (const std::string& folder : folders) {
    for (const std::string& name : removed_names)
      removed.push_back(plant(dir, folder + name, minutes(10)));
    for (const std::string& name : kept_names)
      kept.push_back(plant(dir, folder + name, minutes(10)));
  }
  // A folder named like a temporary is no temporary; what lies in it is swept.
  const std::string folder_name = temporary("scenes");
  kept.push_back(plant(dir, folder_name + "/scene.json", minutes(10)));
  removed.push_back(plant(dir, folder_name + "/" + temporary("scene.json"), minutes(10)));
  // Set last, because creating files in a folder renews its time. Its name and its age now both
  // fit, and only being a folder keeps it.
  testing::set_age(dir.path() / folder_name, minutes(10));

  // Six names in each of six folders and one in the folder named like a temporary make 37. The
  // count must match exactly, so a kept file that was removed would show here too.
  EXPECT_EQ(remove_stale_temporaries(dir.path()), removed.size());
  for (const stdfs::path& path : removed) EXPECT_FALSE(stdfs::exists(path)) << path;
  for (const stdfs::path& path : kept) EXPECT_TRUE(stdfs::exists(path)) << path;
  EXPECT_TRUE(stdfs::is_directory(dir.path() / folder_name));
}

TEST(StaleTemporaries, OnlyOnesOlderThanFiveMinutesAndNeverThisProcesssOwn) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string name;
    seconds old;
    bool removed;
  };
  // The cases next to the limit stand five seconds off it, since time passes between planting and
  // sweeping: a file at 4:55 must not reach five minutes before it is looked at. The last case is
  // old enough and has the right form, so only its pid keeps it.
  const std::vector<Case> cases = {
      {"just written", temporary("a.json"), seconds(0), false},
      {"four minutes old", temporary("b.json"), minutes(4), false},
      {"a little under five minutes", temporary("c.json"), minutes(5) - seconds(5), false},
      {"a little over five minutes", temporary("d.json"), minutes(5) + seconds(5), true},
      {"a day old", temporary("e.json"), minutes(24 * 60), true},
      {"stamped in the future", temporary("f.json"), -minutes(60), false},
      {"this process's, a day old", temporary("g.json", ::getpid()), minutes(24 * 60), false},
  };
  // All are planted before a single sweep, so each file is judged with the others beside it.
  for (const Case& c : cases) plant(dir, "scenes/" + c.name, c.old);
  remove_stale_temporaries(dir.path());
  for (const Case& c : cases) {
    EXPECT_EQ(stdfs::exists(dir.path() / "scenes" / c.name), !c.removed) << c.what;
  }
}

// Nothing is followed: a link named like a temporary stays, and so does what it points at; a
// link to a folder outside is not entered.
TEST(StaleTemporaries, LinksAreNeitherFollowedNorRemoved) {
  TempDir dir;
  const stdfs::path project = dir.path() / "project";
  // Old enough and rightly named, so the sweep would remove it if it ever got here through a link.
  const stdfs::path outside_file = plant(dir, "outside/" + temporary("precious.json"), minutes(10));
  plant(dir, "outside/folder/" + temporary("deep.json"), minutes(10));
  const stdfs::path outside_deep = dir.path() / "outside/folder" / temporary("deep.json");
  stdfs::create_directories(project / "entities");

  const stdfs::path file_link = project / "entities" / temporary("link.json");
  stdfs::create_symlink(outside_file, file_link);
  // Ten minutes is past the limit, so being too young is not what keeps the link.
  testing::set_age(file_link, minutes(10));
  const stdfs::path dangling = project / temporary("gone.json");
  stdfs::create_symlink(dir.path() / "nowhere", dangling);
  testing::set_age(dangling, minutes(10));
  stdfs::create_directory_symlink(dir.path() / "outside/folder", project / "linked");
  // Named like a temporary and leading to a folder that holds temporaries itself: removing the
  // link or entering it would both be wrong.
  stdfs::create_directory_symlink(dir.path() / "outside", project / temporary("dir"));

  // Zero also speaks for the folder link named like a temporary, which has no check of its own
  // below.
  EXPECT_EQ(remove_stale_temporaries(project), 0u);
  EXPECT_TRUE(stdfs::is_symlink(file_link));
  EXPECT_TRUE(stdfs::is_symlink(dangling));
  EXPECT_EQ(TempDir::read(outside_file), "left over");
  EXPECT_TRUE(stdfs::exists(outside_deep));
  EXPECT_TRUE(stdfs::is_symlink(project / "linked"));
}

TEST(StaleTemporaries, AFolderThatIsNotThereOrNoFolderRemovesNothing) {
  TempDir dir;
  // A temporary that a sweep of its folder would remove; named as the starting point itself, it
  // stays.
  const stdfs::path file = plant(dir, temporary("a.json"), minutes(10));
  EXPECT_EQ(remove_stale_temporaries(dir.path() / "missing"), 0u);
  EXPECT_EQ(remove_stale_temporaries(file), 0u);
  EXPECT_TRUE(stdfs::exists(file));
}

}  // namespace
}  // namespace storloom::fs
