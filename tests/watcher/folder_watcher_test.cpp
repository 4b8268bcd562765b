/*
 * Changes real project folders from outside while an inotify-backed watcher runs, then checks that
 * the index rows and the events sent to the window follow. The watcher's callback passes each
 * batch to handle_events and then notes the batch's paths; settled_on() writes a marker file and
 * waits until its path is among them before it compares rows and gathers units. So a test starts
 * the watcher, makes its changes and only then calls settled_on(). Two tables of cases cover
 * changes to files and folders and watchers that cannot start; the single tests cover ignored
 * folders, atomic saves, overflow and a subfolder that refuses its watch.
 */
#include "watcher/folder_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "paths/units.h"
#include "watcher_fixture.h"

namespace storloom::watcher {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using ::testing::HasSubstr;
using testing::ProjectFixture;

constexpr const char* kProjectChanged = "storloom://project-changed";
// settled_on() wants this event in last place: it follows the project-changed event of the same
// batch, so seeing it last means that no pair is half sent.
constexpr const char* kIndexUpdated = "storloom://index-updated";

// Sets just the two durations, 40 ms and 10 ms, so that batches come quickly; the seams keep their
// defaults, which two tests below replace.
WatcherOptions fast() {
  WatcherOptions options;
  options.timing = {std::chrono::milliseconds(40), std::chrono::milliseconds(10)};
  return options;
}

class FolderWatcherTest : public ::testing::Test {
 protected:
  // Lays the files out, records them as read, and starts watching.
  void open(const std::vector<std::string>& files) {
    // Each row is recorded right after its file is written, so rows and disk agree when watching
    // starts and a later difference comes from the test's own change.
    for (const std::string& file : files) {
      project_.project().write(file, "{\"v\":0}");
      project_.record(file);
    }
    // A failed ASSERT inside watch() leaves only watch(); this macro is what makes open() return
    // too.
    ASSERT_NO_FATAL_FAILURE(watch(fast()));
  }

  // Starts the project's watcher over handle_events, keeping every path of a batch once the
  // batch is handled.
  void watch(WatcherOptions options) {
    auto started = FolderWatcher::start(
        project_.root(),
        [this, context = project_.context()](platform::watch::Batch batch) {
          // The paths are copied first because the batch is moved away on the next step, and they
          // are published only after handle_events returns; noted any earlier, they would let
          // settled_on() look at rows still being written. Only batch.events is read, so a rescan,
          // which carries its paths in batch.files, adds nothing here.
          std::vector<fs::path> paths;
          for (const platform::watch::PathEvent& event : batch.events) paths.push_back(event.path);
          handle_events(context, std::move(batch));
          std::lock_guard lock(handled_mutex_);
          handled_.insert(paths.begin(), paths.end());
        },
        std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error().to_text();
    watcher_ = std::move(*started);
  }

  fs::path at(const std::string& relative) const { return project_.root() / relative; }

  // Waits until the index holds exactly `files` at their current revisions and every change made
  // so far has been handled; answers the units named by every project-changed event so far.
  // A file no project reads, written now, marks the end: its path settles no earlier than any
  // path before it, so once the batch naming it is handled, so is every earlier batch, and the
  // window has been told of them.
  std::set<std::string> settled_on(const std::vector<std::string>& files) {
    // The counter gives every call a new name (handled-1, then handled-2), since a path noted for
    // an earlier call stays in handled_ and would end the wait at once. The name does not end in
    // ".json", so the marker gets neither a row nor a unit.
    const fs::path mark = project_.project().write("handled-" + std::to_string(++marks_), "");
    // Declared outside the poll so that the failure message below can show the last rows expected.
    std::map<std::string, std::string> expected;
    bool in_step = eventually([&] {
      expected = project_.in_step(files);
      auto events = project_.events().events();
      std::lock_guard lock(handled_mutex_);
      // The test for an empty list must come before back(). It also means that a test in which no
      // event is sent at all can never settle, so one that expects silence needs some other change
      // that does send index-updated.
      return handled_.contains(mark) && project_.rows() == expected && !events.empty() &&
             events.back().name == kIndexUpdated;
    });
    EXPECT_TRUE(in_step) << "index never came into step";
    if (!in_step) {
      // Prints the rows that differ. If they turn out equal, the wait ran out on the marker or on
      // the closing event instead.
      EXPECT_EQ(project_.rows(), expected);
    }
    // Timing decides how a change is split into batches, so the units go into a set, where order
    // and repeats do not count.
    std::set<std::string> units;
    for (const json::Value& unit : testing::summarise(project_.events().events()).units) {
      units.insert(json::value_to_string(unit));
    }
    return units;
  }

  // Gives the same JSON text as settled_on(), so that the two sets compare directly. Every path
  // passed must name a unit, since value() throws otherwise.
  static std::set<std::string> units_of(const std::vector<std::string>& paths) {
    std::set<std::string> units;
    for (const std::string& path : paths) {
      units.insert(json::value_to_string(paths::unit_for_path(path).value()));
    }
    return units;
  }

  ProjectFixture project_;
  // The other end of moves into and out of the project; the watcher is not started on it.
  storloom::testing::TempDir outside_;
  // Guards handled_, which the watcher's callback fills while the test polls it.
  std::mutex handled_mutex_;
  std::set<fs::path> handled_;
  int marks_ = 0;
  // Declared last and so destroyed first, while the project, the mutex and the set that its
  // callback uses still exist.
  std::unique_ptr<FolderWatcher> watcher_;
};

// The printer is declared before the type is complete so that it is found wherever gtest prints a
// parameter; without one gtest falls back to dumping the bytes of the struct.
struct OutsideChange;
void PrintTo(const OutsideChange& c, std::ostream* out);

struct OutsideChange {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture; everything they need
  // comes in as the two folders.
  void (*act)(const fs::path& root, const fs::path& outside);
  // The whole list of rows expected afterwards, untouched files included, because settled_on()
  // compares complete tables.
  std::vector<std::string> files_after;
  // Given as paths, which units_of() converts. A rename lists the old and the new one.
  std::vector<std::string> units;
};
void PrintTo(const OutsideChange& c, std::ostream* out) { *out << c.name; }

class OutsideChanges : public FolderWatcherTest,
                       public ::testing::WithParamInterface<OutsideChange> {};

// graphs/intro holds two files so that moving or renaming the folder has to carry two rows along.
const std::vector<std::string> kStart = {"entities/character/he/hero.json",
                                         "graphs/intro/loose.json", "graphs/intro/seq-a.json",
                                         "scripts/opening.script.json"};

TEST_P(OutsideChanges, IndexFollowsAndTheWindowHearsOfEveryUnit) {
  open(kStart);
  GetParam().act(project_.root(), outside_.path());
  std::set<std::string> units = settled_on(GetParam().files_after);
  // The sets must be equal, so naming the unit of an untouched file fails a case just as a missing
  // unit does.
  EXPECT_EQ(units, units_of(GetParam().units));
}

// Serves both for changing a file and for making a new folder, as create_directories accepts one
// that exists. The stream is a temporary, closed at the end of its statement, so the text is on
// disk when this returns.
void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutsideChanges,
    ::testing::Values(
        OutsideChange{
            "FileWritten",
            [](const fs::path& root, const fs::path&) {
              // The folder "vi" is new as well, so the file may be there before its folder has a
              // watch.
              write(root / "entities/character/vi/villain.json", "{}");
            },
            {"entities/character/he/hero.json", "entities/character/vi/villain.json",
             "graphs/intro/loose.json", "graphs/intro/seq-a.json", "scripts/opening.script.json"},
            {"entities/character/vi/villain.json"}},
        OutsideChange{"FileChanged",
                      [](const fs::path& root, const fs::path&) {
                        write(root / "scripts/opening.script.json", "{\"v\":1,\"longer\":true}");
                      },
                      kStart,
                      {"scripts/opening.script.json"}},
        OutsideChange{"FileRemoved",
                      [](const fs::path& root, const fs::path&) {
                        fs::remove(root / "scripts/opening.script.json");
                      },
                      {"entities/character/he/hero.json", "graphs/intro/loose.json",
                       "graphs/intro/seq-a.json"},
                      {"scripts/opening.script.json"}},
        OutsideChange{"FileRenamed",
                      [](const fs::path& root, const fs::path&) {
                        fs::rename(root / "graphs/intro/seq-a.json",
                                   root / "graphs/intro/seq-b.json");
                      },
                      {"entities/character/he/hero.json", "graphs/intro/loose.json",
                       "graphs/intro/seq-b.json", "scripts/opening.script.json"},
                      {"graphs/intro/seq-a.json", "graphs/intro/seq-b.json"}},
        OutsideChange{"FolderCreated",
                      [](const fs::path& root, const fs::path&) {
                        // The two files may land before or after the new folder gets its watch;
                        // both must be found either way.
                        write(root / "graphs/finale/loose.json", "{}");
                        write(root / "graphs/finale/seq-x.json", "{}");
                      },
                      {"entities/character/he/hero.json", "graphs/finale/loose.json",
                       "graphs/finale/seq-x.json", "graphs/intro/loose.json",
                       "graphs/intro/seq-a.json", "scripts/opening.script.json"},
                      {"graphs/finale/loose.json", "graphs/finale/seq-x.json"}},
        OutsideChange{
            "FolderMovedIn",
            [](const fs::path& root, const fs::path& outside) {
              // The folder is filled before it is moved, so inotify reports the folder's arrival
              // but nothing about the file inside; the watcher has to look into it.
              write(outside / "finale/loose.json", "{}");
              fs::rename(outside / "finale", root / "graphs/finale");
            },
            {"entities/character/he/hero.json", "graphs/finale/loose.json",
             "graphs/intro/loose.json", "graphs/intro/seq-a.json", "scripts/opening.script.json"},
            {"graphs/finale/loose.json"}},
        OutsideChange{"FolderRenamedInside",
                      [](const fs::path& root, const fs::path&) {
                        // The kernel reports the folder's rename and nothing for the two files in
                        // it, yet four units are due: two below the old name and two below the
                        // new.
                        fs::rename(root / "graphs/intro", root / "graphs/prologue");
                      },
                      {"entities/character/he/hero.json", "graphs/prologue/loose.json",
                       "graphs/prologue/seq-a.json", "scripts/opening.script.json"},
                      {"graphs/intro/loose.json", "graphs/intro/seq-a.json",
                       "graphs/prologue/loose.json", "graphs/prologue/seq-a.json"}},
        OutsideChange{"FolderMovedOut",
                      [](const fs::path& root, const fs::path& outside) {
                        // After the move the files can no longer be listed in the project, so the
                        // two units have to come from the rows recorded below graphs/intro.
                        fs::rename(root / "graphs/intro", outside / "intro");
                      },
                      {"entities/character/he/hero.json", "scripts/opening.script.json"},
                      {"graphs/intro/loose.json", "graphs/intro/seq-a.json"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FolderWatcherTest, StateAndAudioChangesSendNothingAndTheManifestOnlyIndexUpdated) {
  open(kStart);
  project_.project().write(".storloom/cache/scratch.json", "{}");
  project_.project().write(".storloom/state/other.json", "{}");
  project_.project().write("audio/takes/take.json", "{}");
  // This write gives settled_on() the index-updated event it waits for; the three before it send
  // nothing.
  project_.project().write("project.storloom.json", "{}");

  std::vector<std::string> files = kStart;
  files.push_back("project.storloom.json");
  settled_on(files);
  auto sent = testing::summarise(project_.events().events());
  EXPECT_EQ(sent.names, std::vector<std::string>{kIndexUpdated});
}

TEST_F(FolderWatcherTest, AnAtomicSaveIsReadAtItsTargetAndItsTemporaryFileIsNot) {
  open(kStart);
  const fs::path target = at("entities/character/he/hero.json");
  // Five saves in quick succession, each written under its own temporary name and renamed over the
  // target, so one batch may name hero.json several times.
  for (int i = 0; i < 5; ++i) {
    fs::path temporary = target.string() + ".tmp-" + std::to_string(i);
    write(temporary, "{\"v\":" + std::to_string(i + 1) + "}");
    fs::rename(temporary, target);
  }
  EXPECT_EQ(settled_on(kStart), units_of({"entities/character/he/hero.json"}));
  // The number of reads is left open, because timing decides how many of the five saves share a
  // batch; what counts is that no read named a temporary.
  for (const std::string& path : project_.updates()) {
    EXPECT_EQ(path, "entities/character/he/hero.json");
  }
}

TEST_F(FolderWatcherTest, AfterAnOverflowTheIndexIsBackInStepWithTheFolder) {
  testing::LogCapture log;
  open(kStart);
  // What a lost stretch of events leaves behind: rows that no longer match the folder.
  project_.set_row("graphs/intro/seq-a.json", "0:0");
  // Nothing on disk changes for this path, so no event names it and only the rescan after the
  // overflow can drop the row. The same goes for the false revision of seq-a.json.
  project_.set_row("graphs/lost/loose.json", "1:1");
  project_.set_row("scripts/opening.script.json", "2:2");
  fs::remove(at("scripts/opening.script.json"));

  watcher_->force_overflow();
  settled_on(
      {"entities/character/he/hero.json", "graphs/intro/loose.json", "graphs/intro/seq-a.json"});
  auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("[warning] storloom: file watcher error: ") != std::string::npos &&
           line.find("overflowed") != std::string::npos;
  }));
  // The folder is watched as before: a later change is still seen.
  write(at("graphs/intro/loose.json"), "{\"after\":true}");
  // loose.json is now expected at the revision of its new text, so this settles only if the write
  // above was noticed.
  settled_on(
      {"entities/character/he/hero.json", "graphs/intro/loose.json", "graphs/intro/seq-a.json"});
}

struct StartFault;
void PrintTo(const StartFault& c, std::ostream* out);

struct StartFault {
  const char* name;
  int error;         // answered for the "graphs" folder; 0 for none
  const char* root;  // below the project; "" for the project itself
  const char* message;
  // Matched as a part of the error's "cause" detail, not as the whole text.
  const char* cause;
};
void PrintTo(const StartFault& c, std::ostream* out) { *out << c.name; }

class StartFaults : public FolderWatcherTest, public ::testing::WithParamInterface<StartFault> {};

TEST_P(StartFaults, WatchingThatCannotBeginFailsTheOpenWithItsCause) {
  const StartFault& c = GetParam();
  // Makes the "graphs" folder exist, so that the watcher comes to ask for a watch on it.
  project_.project().write("graphs/intro/loose.json", "{}");
  WatcherOptions options = fast();
  const fs::path refused = at("graphs");
  const int error = c.error;
  // Takes the place of the system call: the refused folder gets -1 with errno set, as the kernel
  // would answer, and the others get a real watch.
  options.seams.add_watch = [refused, error](int fd, const fs::path& folder, std::uint32_t mask) {
    if (folder == refused && error != 0) {
      errno = error;
      return -1;
    }
    return ::inotify_add_watch(fd, folder.c_str(), mask);
  };
  HandlerContext context = project_.context();
  // "RootMissing" names a folder that was never made and has error 0, so its failure comes from
  // the system and not from the seam.
  context.root = project_.root() / c.root;
  auto started = FolderWatcher::start_for_project(std::move(context), std::move(options));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), ErrorKind::kInternal);
  EXPECT_EQ(started.error().message(), c.message);
  EXPECT_THAT(started.error().detail("cause").get<std::string>(), HasSubstr(c.cause));
}

// Running out of watches or of kernel memory fails the whole open even when it strikes a
// subfolder, whereas a subfolder refused with EACCES is only logged, as the next test shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartFaults,
    ::testing::Values(
        StartFault{"OutOfWatches", ENOSPC, "", kCannotWatchFolder, "fs.inotify.max_user_watches"},
        StartFault{"OutOfKernelMemory", ENOMEM, "", kCannotWatchFolder,
                   "fs.inotify.max_user_watches"},
        StartFault{"RootMissing", 0, "missing", kCannotWatchFolder, "No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FolderWatcherTest, SubfolderThatCannotBeWatchedAtOpenIsLoggedAndTheRestIsWatched) {
  testing::LogCapture log;
  project_.project().write("graphs/intro/loose.json", "{}");
  WatcherOptions options = fast();
  const fs::path refused = at("graphs/intro");
  options.seams.add_watch = [refused](int fd, const fs::path& folder, std::uint32_t mask) {
    if (folder == refused) {
      errno = EACCES;
      return -1;
    }
    return ::inotify_add_watch(fd, folder.c_str(), mask);
  };
  ASSERT_NO_FATAL_FAILURE(watch(std::move(options)));
  // The warning may be written after the start has returned, so it is waited for.
  ASSERT_TRUE(eventually([&] { return !log.lines().empty(); }));
  EXPECT_THAT(log.lines().front(),
              HasSubstr("[storloom_desktop::watcher] [warning] storloom: file watcher error: "
                        "could not watch " +
                        refused.string()));
  project_.project().write("scripts/opening.script.json", "{}");
  // The row is set by hand because this file's folder has no watch and no event would bring it in,
  // while settled_on() wants a row for every file listed.
  project_.record("graphs/intro/loose.json");
  settled_on({"graphs/intro/loose.json", "scripts/opening.script.json"});
}

}  // namespace
}  // namespace storloom::watcher
