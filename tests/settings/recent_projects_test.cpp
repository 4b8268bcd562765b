/*
 * Drives the stored list of recent projects through its read, write, remember, refresh and forget
 * functions and checks both what they return and the JSON left on disk. The fixture holds two
 * temporary folders, one for the application's data and one for project folders, and swaps in a
 * settable clock so that openedAt values are exact. Text that does not fit reads as an empty list.
 * Remembering and forgetting act on one project, while refreshing goes back to the manifests and
 * rewrites the list when something differs.
 */
#include "settings/recent_projects.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fs/clock.h"
#include "fs/file_ops.h"
#include "platform/scripted_dialogs.h"
#include "support/temp_dir.h"

namespace storloom::settings {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;

}  // namespace

// GoogleTest finds this by argument-dependent lookup, which does not look into unnamed namespaces,
// so it stands outside the one around it. Failed comparisons then show the entry as JSON instead
// of raw bytes.
void PrintTo(const settings::RecentProject& entry, std::ostream* out) {
  *out << recent_projects_compact({entry});
}

namespace {

class FixedClock : public fs::WallClock {
 public:
  explicit FixedClock(std::int64_t millis) { set(millis); }
  // Splits the time for timespec: 1500 would give 1 second and 500'000'000 nanoseconds. Takes zero
  // or more, since the remainder of a negative time is negative and tv_nsec may not be.
  void set(std::int64_t millis) {
    now_.tv_sec = millis / 1000;
    now_.tv_nsec = (millis % 1000) * 1'000'000;
  }
  timespec now() const override { return now_; }

 private:
  timespec now_{};
};

// Any attempt to write a file fails, so a test can tell that nothing was written.
class NoWrites : public fs::FileOps {
 public:
  std::expected<int, std::error_code> create_exclusive(const stdfs::path&, mode_t) override {
    return std::unexpected(std::make_error_code(std::errc::read_only_file_system));
  }
};

class RecentProjects : public ::testing::Test {
 protected:
  RecentProjects()
      : app_(framework::AppFolders::under(home_.path()),
             std::make_shared<platform::ScriptedDialogs>()),
        clock_(1000),
        scoped_clock_(clock_) {}

  stdfs::path file() const { return home_.path() / "data/recent-projects.json"; }
  std::string text() const { return TempDir::read(file()); }
  // Returns the folder's path as the tests expect to find it stored, which needs a temporary
  // folder whose own path has no symbolic links.
  std::string project(const std::string& folder, const std::string& manifest) {
    place_.write(folder + "/project.storloom.json", manifest);
    return (place_.path() / folder).string();
  }
  // The clock is set first because the stored openedAt comes from it. A failed assertion leaves
  // just this helper, and the calling test goes on.
  void remember_at(std::int64_t millis, const std::string& folder) {
    clock_.set(millis);
    auto done = settings::remember_recent_project(app_, folder);
    ASSERT_TRUE(done.has_value()) << done.error().to_text();
  }

  // Members are built in this order: app_ takes its folders from home_, and scoped_clock_ takes
  // clock_. Destruction runs in reverse, so the scoped clock goes before the clock it was given.
  TempDir home_;
  TempDir place_;
  framework::App app_;
  FixedClock clock_;
  fs::ScopedWallClock scoped_clock_;
};

TEST_F(RecentProjects, RememberPutsTheFolderFirstByItsCanonicalPath) {
  const std::string novel = project("novel", R"({"name": " Novel ", "id": "n-1"})");
  const std::string game = project("game", R"({"name": "Game"})");
  // The presence of this file makes the entry's studio flag true; novel has none and gets false.
  place_.write("game/.storloom/state/studio.json", "{}");
  stdfs::create_directory_symlink(game, place_.path() / "game-link");

  remember_at(1000, novel);
  EXPECT_EQ(text(), "[\n  {\n    \"path\": \"" + novel +
                        "\",\n    \"name\": \"Novel\",\n    \"id\": \"n-1\",\n"
                        "    \"studio\": false,\n    \"openedAt\": 1000\n  }\n]");

  // Opened through the link, yet stored under game's real path. Remembering novel again then moves
  // its entry to the front with the new time instead of adding a second one.
  remember_at(2000, (place_.path() / "game-link").string());
  remember_at(3000, novel);
  // A folder without a manifest adds nothing.
  stdfs::create_directory(place_.path() / "plain");
  remember_at(4000, (place_.path() / "plain").string());

  EXPECT_EQ(text(), "[\n  {\n    \"path\": \"" + novel +
                        "\",\n    \"name\": \"Novel\",\n    \"id\": \"n-1\",\n"
                        "    \"studio\": false,\n    \"openedAt\": 3000\n  },\n  {\n"
                        "    \"path\": \"" +
                        game +
                        "\",\n    \"name\": \"Game\",\n    \"studio\": true,\n"
                        "    \"openedAt\": 2000\n  }\n]");

  // Forgetting needs the stored text: the link's path is not it.
  ASSERT_TRUE(
      settings::forget_recent_project(app_, (place_.path() / "game-link").string()).has_value());
  EXPECT_EQ(settings::read_recent_projects(file()).size(), 2u);
  ASSERT_TRUE(settings::forget_recent_project(app_, game).has_value());
  auto left = settings::read_recent_projects(file());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].path, novel);
}

// A single unacceptable entry empties the whole list, even next to a valid one. Among the cases
// are a repeated key, text after the array, the fraction 1.5, and 9223372036854775808, one more
// than a signed 64-bit integer holds.
TEST_F(RecentProjects, AFileThatDoesNotFitReadsAsEmpty) {
  const std::string good = R"({"path": "/p", "name": "P", "openedAt": 1})";
  const std::vector<std::string> texts = {
      "",
      "{}",
      R"([{"path": "/p", "name": "P"}])",
      R"([{"path": "/p", "name": "P", "openedAt": 1, "openedAt": 2}])",
      "[" + good + "] x",
      "[" + good + R"(, {"path": "/q", "name": "Q", "openedAt": 1.5}])",
      R"([{"path": "/p", "name": "P", "openedAt": 1, "id": 5}])",
      R"([{"path": "/p", "name": "P", "openedAt": 1, "studio": null}])",
      R"([{"path": "/p", "name": "P", "openedAt": 9223372036854775808}])",
      "[" + good + ", 3]",
  };
  for (const std::string& bad : texts) {
    SCOPED_TRACE(bad);
    home_.write("data/recent-projects.json", bad);
    EXPECT_TRUE(settings::read_recent_projects(file()).empty());
  }
  EXPECT_TRUE(settings::read_recent_projects(home_.path() / "data/missing.json").empty());
}

TEST_F(RecentProjects, EntriesKeepWhatNoOperationHereSets) {
  // Keys may come in any order, null counts as no id, and a negative openedAt is accepted. The
  // unknown key other is gone once the list has been read.
  home_.write("data/recent-projects.json", R"([
    {"other": [1], "editedAt": 7, "storyType": "linear", "openedAt": -3, "id": null,
     "name": "N", "path": "/nowhere/at/all", "studio": true, "unavailable": false}])");
  auto list = settings::read_recent_projects(file());
  ASSERT_EQ(list.size(), 1u);
  // Positional fields: path, name, id, studio, opened time, unavailable, story type, edited time.
  EXPECT_EQ(list[0], (settings::RecentProject{"/nowhere/at/all", "N", std::nullopt, true, -3, false,
                                              "linear", 7}));
  const std::string n = project("n", R"({"name": "Now"})");
  remember_at(50, n);
  auto after = settings::read_recent_projects(file());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1], list[0]);
  // unavailable is left out while it is false, whereas studio is written even then.
  EXPECT_EQ(settings::recent_projects_compact(after),
            "[{\"path\":\"" + n +
                "\",\"name\":\"Now\",\"studio\":false,\"openedAt\":50},"
                "{\"path\":\"/nowhere/at/all\",\"name\":\"N\",\"studio\":true,\"openedAt\":-3,"
                "\"storyType\":\"linear\",\"editedAt\":7}]");
}

// Of eight stored entries four remain. renamed takes name and id from its manifest, keeps its
// story type and loses its twin. broken has an unparsable manifest and two folders lie on absent
// volumes; these keep their old details and are marked unavailable. The folder without a manifest,
// the one that is gone and the bare mount point are dropped. The rest is sorted newest first, and
// at the equal time 30 renamed stays ahead of run_media, as stored.
TEST_F(RecentProjects, RefreshRereadsKeepsUnmountedVolumesAndDropsWhatIsGone) {
  const std::string renamed = project("renamed", R"({"name": "New name", "id": "r"})");
  const std::string broken = project("broken", "{");
  const std::string no_manifest = project("no-manifest", "{}");
  stdfs::remove(place_.path() / "no-manifest/project.storloom.json");
  const std::string gone = (place_.path() / "gone").string();
  const std::string unmounted = "/mnt/storloom-absent-volume-7f3a/Novel";
  const std::string run_media = "/run/media/someone/storloom-absent-7f3a/Novel";
  const std::string bare_mount = "/Volumes/storloom-absent-7f3a";
  // The name old and the id stale differ from the manifests used here, so a value that was not
  // read again shows.
  auto entry = [](std::string path, std::int64_t at) {
    settings::RecentProject e;
    e.path = std::move(path);
    e.name = "old";
    e.id = "stale";
    e.opened_at = at;
    e.story_type = "screenplay";
    return e;
  };
  ASSERT_TRUE(settings::write_recent_projects(
                  file(), {entry(broken, 10), entry(renamed, 30), entry(renamed, 30),
                           entry(gone, 40), entry(unmounted, 20), entry(no_manifest, 50),
                           entry(bare_mount, 60), entry(run_media, 30)})
                  .has_value());

  auto refreshed = settings::refresh_recent_projects(app_);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().to_text();
  auto unavailable = [](std::string path, std::int64_t at) {
    settings::RecentProject e{std::move(path), "old",       "stale", false, at, true,
                              "screenplay",    std::nullopt};
    return e;
  };
  const std::vector<settings::RecentProject> expected = {
      {renamed, "New name", "r", false, 30, false, "screenplay", std::nullopt},
      unavailable(run_media, 30),
      unavailable(unmounted, 20),
      unavailable(broken, 10),
  };
  EXPECT_EQ(*refreshed, expected);
  EXPECT_EQ(settings::read_recent_projects(file()), expected);
  EXPECT_EQ(text(), settings::recent_projects_text(expected));

  // Nothing changed: nothing is written (a write would fail here).
  NoWrites no_writes;
  fs::ScopedFileOps scoped(no_writes);
  auto again = settings::refresh_recent_projects(app_);
  ASSERT_TRUE(again.has_value()) << again.error().to_text();
  EXPECT_EQ(*again, expected);
  // Forgetting an unlisted path also succeeds without a write.
  ASSERT_TRUE(settings::forget_recent_project(app_, "/not/listed").has_value());
}

// By time the stored list becomes first 30, twin 30, second 20, third 10. twin follows first with
// the same path and goes, although its story type differs. third has that path too but stays, as
// second lies between them.
TEST_F(RecentProjects, OnlyNeighbouringDuplicatesAreDropped) {
  const std::string a = project("a", R"({"name": "A"})");
  const std::string b = project("b", R"({"name": "B"})");
  settings::RecentProject first{a, "A", std::nullopt, false, 30, false, std::nullopt, std::nullopt};
  settings::RecentProject second{b,  "B",   std::nullopt, false,
                                 20, false, std::nullopt, std::nullopt};
  settings::RecentProject third{a, "A", std::nullopt, false, 10, false, std::nullopt, std::nullopt};
  settings::RecentProject twin{a, "A", std::nullopt, false, 30, false, "kept-first", std::nullopt};
  ASSERT_TRUE(settings::write_recent_projects(file(), {third, first, twin, second}).has_value());
  auto refreshed = settings::refresh_recent_projects(app_);
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(*refreshed, (std::vector<settings::RecentProject>{first, second, third}));
}

// The missing data folder is reported as an error here, unlike a missing list file, which reads as
// an empty list.
TEST_F(RecentProjects, WithoutADataFolderEveryOperationIsUnavailable) {
  framework::App homeless(framework::AppFolders{}, std::make_shared<platform::ScriptedDialogs>());
  std::vector<CommandError> errors;
  errors.push_back(settings::remember_recent_project(homeless, "/x").error());
  errors.push_back(settings::refresh_recent_projects(homeless).error());
  errors.push_back(settings::forget_recent_project(homeless, "/x").error());
  for (const CommandError& error : errors) {
    EXPECT_EQ(error.kind(), ErrorKind::kUnavailable);
    EXPECT_EQ(error.detail("subsystem"), "install.recents");
    EXPECT_EQ(error.message(),
              "StorLoom could not find where this computer keeps application settings.");
  }
}

// An empty list has no line break in either layout. The quoted entry also shows that an unset id
// is left out and that unavailable appears once it is true.
TEST(RecentProjectsText, EmptyListAndEscapes) {
  EXPECT_EQ(settings::recent_projects_text({}), "[]");
  EXPECT_EQ(settings::recent_projects_compact({}), "[]");
  settings::RecentProject quoted{"/a \"q\"\\b", "tab\there",  std::nullopt, false, 1,
                                 true,          std::nullopt, std::nullopt};
  EXPECT_EQ(settings::recent_projects_text({quoted}),
            "[\n  {\n    \"path\": \"/a \\\"q\\\"\\\\b\",\n    \"name\": \"tab\\there\",\n"
            "    \"studio\": false,\n    \"openedAt\": 1,\n    \"unavailable\": true\n  }\n]");
}

}  // namespace
}  // namespace storloom::settings
