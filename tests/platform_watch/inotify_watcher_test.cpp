/*
 * Runs the inotify watcher on real temporary folders and checks which paths it reports and which
 * folders it keeps watched. A test lays out files, starts the watcher, changes the tree and then
 * asks the recording sink what arrived. That something was not reported can only be judged after
 * caught_up(), which sends a fresh file through the same event queue. FolderFaults sits in front
 * of inotify_add_watch to produce errors and vanishing folders on demand, and a fault has to be
 * set before the watcher reaches its folder.
 */
#include "platform/watch/inotify_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "recording_sink.h"
#include "support/temp_dir.h"

namespace storloom::platform::watch {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::RecordingSink;

// Folder faults for the watch seam: an errno to answer for a folder, or a folder that vanishes
// just before it is watched, or just after (before it is read).
class FolderFaults {
 public:
  // Matches this exact path only, not the folders below it, and stays in force until clear().
  void fail(const fs::path& folder, int error) {
    std::lock_guard lock(mutex_);
    errors_[folder] = error;
  }
  void vanish(const fs::path& folder, bool after_watch = false) {
    std::lock_guard lock(mutex_);
    (after_watch ? vanishing_after_ : vanishing_).insert(folder);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    errors_.clear();
    vanishing_.clear();
    vanishing_after_.clear();
  }
  // The returned function keeps a pointer to this object, so the object must outlive the watcher
  // that uses it. The lock lets a test change faults while the watcher is running.
  WatcherSeams seams() {
    return WatcherSeams{[this](int fd, const fs::path& folder, std::uint32_t mask) {
      std::lock_guard lock(mutex_);
      // Answers as the system call does, with -1 and errno, and without touching the kernel. An
      // error set for a folder wins over a vanish set for it.
      if (auto it = errors_.find(folder); it != errors_.end()) {
        errno = it->second;
        return -1;
      }
      // With the folder gone, the real call below fails with ENOENT by itself.
      if (vanishing_.contains(folder)) fs::remove_all(folder);
      int wd = ::inotify_add_watch(fd, folder.c_str(), mask);
      // remove_all may change errno, so the value left by inotify_add_watch is kept and put back
      // for the watcher to read.
      const int error = errno;
      // Here the watcher gets a valid descriptor for a folder that no longer exists, and finds out
      // only when it reads the folder.
      if (vanishing_after_.contains(folder)) fs::remove_all(folder);
      errno = error;
      return wd;
    }};
  }

 private:
  std::mutex mutex_;
  std::map<fs::path, int> errors_;
  std::set<fs::path> vanishing_;
  std::set<fs::path> vanishing_after_;
};

class InotifyWatcherTest : public ::testing::Test {
 protected:
  // Both files exist before start(), so making them causes no events. One lies in the state folder
  // that start() tells the watcher to leave out.
  void SetUp() override {
    root_ = project_.path();
    project_.write(".storloom/cache/index.db", "db");
    project_.write("entities/a.json", "{}");
  }

  // Kept apart from SetUp() so that a test can add files or faults first, which the walk in
  // watch_tree() then meets.
  void start() {
    auto started = InotifyWatcher::start(sink_, {".storloom"}, faults_.seams());
    ASSERT_TRUE(started.has_value()) << started.error().text;
    watcher_ = std::move(*started);
    auto watched = watcher_->watch_tree(root_);
    ASSERT_TRUE(watched.has_value()) << watched.error().text;
  }

  // Every event queued before this call has been handled once it returns true: the kernel's
  // queue is one, in order.
  bool caught_up() {
    // Each call needs a new name: the sink keeps old changes, so a second wait for sentinel-1
    // would succeed at once and prove nothing.
    fs::path sentinel = project_.write("sentinel-" + std::to_string(++sentinels_), "");
    return sink_.saw_change(sentinel);
  }

  // Gives the reported paths that are the folder itself or lie below it.
  std::vector<fs::path> changed_under(const fs::path& folder) const {
    std::vector<fs::path> found;
    for (const PathEvent& e : sink_.seen().changes) {
      // For folder /p/a, the path /p/a/x gives "x" and /p/a gives ".", so both are kept; /p/ab
      // gives "../ab" and is dropped, where a plain prefix test would keep it. The comparison is
      // on text alone, so it also works for paths that are gone.
      auto rel = e.path.lexically_relative(folder);
      if (!rel.empty() && *rel.begin() != "..") found.push_back(e.path);
    }
    return found;
  }

  storloom::testing::TempDir project_;
  storloom::testing::TempDir outside_;
  fs::path root_;
  RecordingSink sink_;
  FolderFaults faults_;
  // Declared after sink_ and faults_ so that it is destroyed before them, as it was started with
  // both. It also ends before the temporary folders are removed.
  std::unique_ptr<InotifyWatcher> watcher_;
  int sentinels_ = 0;
};

struct FileCase;
void PrintTo(const FileCase& c, std::ostream* out);

// act is a plain function pointer, so the lambdas can't capture and get the root as an argument.
// The reported paths are relative to that root.
struct FileCase {
  const char* name;
  void (*act)(const fs::path& root);
  std::vector<const char*> reported;
};
// Lets GoogleTest show a failing case by its name instead of the raw bytes of the struct.
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

class FileChanges : public InotifyWatcherTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileChanges, ReportEveryTouchedPath) {
  start();
  GetParam().act(root_);
  for (const char* relative : GetParam().reported) {
    EXPECT_TRUE(sink_.saw_change(root_ / relative)) << relative;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileChanges,
    ::testing::Values(FileCase{"Written",
                               [](const fs::path& root) {
                                 // The temporary stream closes at the end of the statement, so the
                                 // file is complete when act returns.
                                 std::ofstream(root / "entities/new.json") << "{}";
                               },
                               {"entities/new.json"}},
                      FileCase{"Changed",
                               [](const fs::path& root) {
                                 std::ofstream(root / "entities/a.json", std::ios::app) << " ";
                               },
                               {"entities/a.json"}},
                      FileCase{"Removed",
                               [](const fs::path& root) { fs::remove(root / "entities/a.json"); },
                               {"entities/a.json"}},
                      FileCase{"RenamedGivesBothSides",
                               [](const fs::path& root) {
                                 // One rename has to give two reports, the old path as well as the
                                 // new.
                                 fs::rename(root / "entities/a.json", root / "entities/b.json");
                               },
                               {"entities/a.json", "entities/b.json"}},
                      FileCase{"TimeChanged",
                               [](const fs::path& root) {
                                 // Only the time changes, not the content, so a watch for writes
                                 // alone would miss this.
                                 fs::last_write_time(
                                     root / "entities/a.json",
                                     fs::file_time_type::clock::now() - std::chrono::hours(1));
                               },
                               {"entities/a.json"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InotifyWatcherTest, FolderCreatedOrMovedInIsWalkedAndWatched) {
  start();
  project_.write("graphs/new/deep/a.json", "{}");
  outside_.write("tree/x.json", "{}");
  outside_.write("tree/sub/y.json", "{}");
  // The tree is filled outside and moved in by one rename, so the kernel tells only of "tree"
  // itself. The files inside can be reported only if the watcher walks the new folder.
  fs::rename(outside_.path() / "tree", root_ / "tree");

  EXPECT_TRUE(sink_.saw_change(root_ / "graphs/new/deep/a.json"));
  EXPECT_TRUE(sink_.saw_change(root_ / "tree/x.json"));
  EXPECT_TRUE(sink_.saw_change(root_ / "tree/sub/y.json"));
  ASSERT_TRUE(caught_up());
  EXPECT_TRUE(watcher_->is_watched(root_ / "graphs/new/deep"));
  EXPECT_TRUE(watcher_->is_watched(root_ / "tree/sub"));
  // Its files are watched from now on, not only listed once.
  project_.write("tree/sub/later.json", "{}");
  EXPECT_TRUE(sink_.saw_change(root_ / "tree/sub/later.json"));
}

TEST_F(InotifyWatcherTest, FolderMovedOutIsReportedAsLeftAndNothingFollowsItOut) {
  // Written before start(), so that both d and d/sub have watches of their own when the folder
  // leaves.
  project_.write("scripts/d/sub/a.json", "{}");
  start();
  fs::rename(root_ / "scripts/d", outside_.path() / "d");
  ASSERT_TRUE(sink_.saw_change(root_ / "scripts/d", true));
  ASSERT_TRUE(caught_up());
  // The count is not zero, as the leaving folder itself was reported. What matters is that it does
  // not grow below.
  std::size_t before = changed_under(root_ / "scripts/d").size();
  EXPECT_FALSE(watcher_->is_watched(root_ / "scripts/d"));
  EXPECT_FALSE(watcher_->is_watched(root_ / "scripts/d/sub"));

  // An inotify watch follows the folder and not its path, so a watch left in place would report
  // these writes under the old project path.
  outside_.write("d/sub/b.json", "{}");
  outside_.write("d/c.json", "{}");
  ASSERT_TRUE(caught_up());
  EXPECT_EQ(changed_under(root_ / "scripts/d").size(), before);
}

TEST_F(InotifyWatcherTest, FolderRenamedInsideGivesBothSidesAndMapsLaterEventsToTheNewPath) {
  project_.write("graphs/old/sub/a.json", "{}");
  start();
  fs::rename(root_ / "graphs/old", root_ / "graphs/new");
  EXPECT_TRUE(sink_.saw_change(root_ / "graphs/old", true));
  EXPECT_TRUE(sink_.saw_change(root_ / "graphs/new/sub/a.json"));
  ASSERT_TRUE(caught_up());
  EXPECT_TRUE(watcher_->is_watched(root_ / "graphs/new/sub"));
  EXPECT_FALSE(watcher_->is_watched(root_ / "graphs/old/sub"));

  project_.write("graphs/new/sub/c.json", "{}");
  EXPECT_TRUE(sink_.saw_change(root_ / "graphs/new/sub/c.json"));
  ASSERT_TRUE(caught_up());
  // The old folder may appear as the one that left, but no path below it: a later event there
  // would mean the watch still carried its old name.
  for (const fs::path& p : changed_under(root_ / "graphs/old")) {
    EXPECT_EQ(p, root_ / "graphs/old") << "an event of the moved folder kept its old path";
  }
}

TEST_F(InotifyWatcherTest, StateFolderAndSymbolicLinksAreNeverWatchedOrWalked) {
  outside_.write("linked/x.json", "{}");
  // This link exists before the walk at open, while link2 is made under a running watcher, so both
  // ways of meeting a link are covered.
  fs::create_directory_symlink(outside_.path() / "linked", root_ / "link");
  start();
  // A link made while the project is open is a path of its own, never a folder to walk.
  fs::create_directory_symlink(outside_.path() / "linked", root_ / "entities/link2");
  EXPECT_TRUE(sink_.saw_change(root_ / "entities/link2"));

  project_.write(".storloom/cache/index.db", "changed");
  project_.write(".storloom/state/new.json", "{}");
  outside_.write("linked/y.json", "{}");
  ASSERT_TRUE(caught_up());
  EXPECT_THAT(changed_under(root_ / ".storloom"), ::testing::IsEmpty());
  EXPECT_THAT(changed_under(root_ / "link"), ::testing::IsEmpty());
  // Exactly one entry: the link's own creation. Neither x.json, already in the target, nor y.json,
  // written there later, may show up through it.
  EXPECT_THAT(changed_under(root_ / "entities/link2"),
              ::testing::ElementsAre(root_ / "entities/link2"));
  EXPECT_FALSE(watcher_->is_watched(root_ / ".storloom"));
  EXPECT_FALSE(watcher_->is_watched(root_ / "link"));
  EXPECT_FALSE(watcher_->is_watched(root_ / "entities/link2"));
}

TEST_F(InotifyWatcherTest, OverflowIsReportedThenTheTreeIsWalkedAgainAndMissingWatchesAdded) {
  project_.write("scripts/b/x.json", "{}");
  // The refused watch leaves a gap in an otherwise open tree, which the walk after the overflow
  // has to close.
  faults_.fail(root_ / "scripts/b", EACCES);
  start();
  ASSERT_TRUE(sink_.wait_for([](const auto& seen) { return !seen.failures.empty(); }));
  EXPECT_THAT(sink_.seen().failures.front(), HasSubstr((root_ / "scripts/b").string()));
  EXPECT_FALSE(watcher_->is_watched(root_ / "scripts/b"));

  // From here the watch on scripts/b can be added.
  faults_.clear();
  // Pipes are no project files: the walk leaves them out.
  ASSERT_EQ(::mkfifo((root_ / "scripts/b/pipe.json").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((root_ / "pipe.json").c_str(), 0644), 0);
  watcher_->force_overflow();
  ASSERT_TRUE(sink_.wait_for([](const auto& seen) { return !seen.rescans.empty(); }));
  RecordingSink::Seen seen = sink_.seen();
  // One failure comes from the refused folder at open, the other from the overflow. Both are there
  // by the time the rescan is seen, as the overflow is reported first.
  ASSERT_EQ(seen.failures.size(), 2u);
  EXPECT_THAT(seen.failures[1], HasSubstr("overflowed"));
  std::vector<fs::path> files = seen.rescans.front();
  // The order of a folder walk is not fixed, so the list is sorted before it is compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<fs::path>{root_ / "entities/a.json", root_ / "scripts/b/x.json"}));
  EXPECT_TRUE(watcher_->is_watched(root_ / "scripts/b"));
  project_.write("scripts/b/y.json", "{}");
  EXPECT_TRUE(sink_.saw_change(root_ / "scripts/b/y.json"));
}

struct OpenFaultCase;
void PrintTo(const OpenFaultCase& c, std::ostream* out);

// open_fails tells whether the error makes watch_tree() itself fail or only reaches the sink; text
// must be part of the message in either case.
struct OpenFaultCase {
  const char* name;
  int error;
  bool open_fails;
  const char* text;
};
void PrintTo(const OpenFaultCase& c, std::ostream* out) { *out << c.name; }

class OpenFaults : public InotifyWatcherTest,
                   public ::testing::WithParamInterface<OpenFaultCase> {};

TEST_P(OpenFaults, RunningOutOfWatchesFailsTheOpenOtherFolderFaultsAreReported) {
  const OpenFaultCase& c = GetParam();
  project_.write("graphs/g/s.json", "{}");
  faults_.fail(root_ / "graphs/g", c.error);
  auto started = InotifyWatcher::start(sink_, {".storloom"}, faults_.seams());
  ASSERT_TRUE(started.has_value());
  auto watched = (*started)->watch_tree(root_);
  if (c.open_fails) {
    ASSERT_FALSE(watched.has_value());
    // ENOSPC and ENOMEM both count as running out of watches, so a caller can tell them from
    // faults of a single folder.
    EXPECT_TRUE(watched.error().out_of_watches);
    EXPECT_THAT(watched.error().text, HasSubstr(c.text));
  } else {
    ASSERT_TRUE(watched.has_value());
    // No wait is needed: faults met during the walk have reached the sink when watch_tree()
    // returns.
    ASSERT_EQ(sink_.seen().failures.size(), 1u);
    EXPECT_THAT(sink_.seen().failures.front(), HasSubstr(c.text));
    EXPECT_TRUE((*started)->is_watched(root_ / "entities"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFaults,
    ::testing::Values(OpenFaultCase{"WatchLimit", ENOSPC, true, "fs.inotify.max_user_watches"},
                      OpenFaultCase{"KernelMemory", ENOMEM, true, "fs.inotify.max_user_watches"},
                      OpenFaultCase{"Unreadable", EACCES, false, "Permission denied"},
                      OpenFaultCase{"Replaced", ENOTDIR, false, "graphs/g"}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder gone again before the watcher reaches it, during the walk at open or after it was made
// while the tree is watched, before its watch is added or before it is read: its removal is
// reported as a folder that left, nothing else, and the watching goes on.
struct GoneCase {
  // at_open picks whether the folder is met by the first walk or made later; after_watch picks
  // whether it vanishes after its watch is added or before.
  const char* name;
  bool at_open;
  bool after_watch;
};
void PrintTo(const GoneCase& c, std::ostream* out) { *out << c.name; }

class GoneFolders : public InotifyWatcherTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(GoneFolders, FolderGoneBeforeItIsReachedIsNoFailure) {
  const GoneCase& c = GetParam();
  const fs::path gone = root_ / "entities/gone";
  // Set before start(), as the walk at open may already reach the folder.
  faults_.vanish(gone, c.after_watch);
  if (c.at_open) project_.write("entities/gone/s.json", "{}");
  start();
  if (!c.at_open) fs::create_directory(gone);
  ASSERT_TRUE(sink_.saw_change(gone, true));
  ASSERT_TRUE(caught_up());
  EXPECT_THAT(sink_.seen().failures, ::testing::IsEmpty());
  EXPECT_FALSE(watcher_->is_watched(gone));
  // A write in the parent folder shows that the loss of its child did not end the parent's watch.
  project_.write("entities/b.json", "{}");
  EXPECT_TRUE(sink_.saw_change(root_ / "entities/b.json"));
}

INSTANTIATE_TEST_SUITE_P(Cases, GoneFolders,
                         ::testing::Values(GoneCase{"AtOpenBeforeItsWatch", true, false},
                                           GoneCase{"AtOpenBeforeItIsRead", true, true},
                                           GoneCase{"LaterBeforeItsWatch", false, false},
                                           GoneCase{"LaterBeforeItIsRead", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InotifyWatcherTest, LimitReachedWhileOpenIsReportedAndTheNewFilesStillCount) {
  start();
  // Set only after the open, where the same error would have made watch_tree() fail. Now it may
  // only be reported.
  faults_.fail(root_ / "late", ENOSPC);
  fs::create_directory(outside_.path() / "late");
  outside_.write("late/a.json", "{}");
  fs::rename(outside_.path() / "late", root_ / "late");
  // The file was in the folder before the move and the folder gets no watch, so this report has to
  // come from reading the folder.
  EXPECT_TRUE(sink_.saw_change(root_ / "late/a.json"));
  ASSERT_TRUE(sink_.wait_for([](const auto& seen) { return !seen.failures.empty(); }));
  EXPECT_THAT(sink_.seen().failures.front(), HasSubstr("fs.inotify.max_user_watches"));
}

TEST_F(InotifyWatcherTest, RootThatCannotBeWatchedFailsTheOpen) {
  // No seams are given, so the error comes from the real system call. A missing root fails the
  // open, unlike a folder below it that vanishes during the walk.
  auto started = InotifyWatcher::start(sink_, {".storloom"});
  ASSERT_TRUE(started.has_value());
  auto watched = (*started)->watch_tree(root_ / "missing");
  ASSERT_FALSE(watched.has_value());
  EXPECT_FALSE(watched.error().out_of_watches);
  EXPECT_THAT(watched.error().text, HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace storloom::platform::watch
