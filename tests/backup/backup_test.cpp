// Backup starts and the App's backup runs with a running core: a run held in the middle by the
// file-operations seam while another project opens or another drive is chosen, a failed file
// that leaves the fingerprint of the last good run in place, and the exit steps meeting a run
// under way: it stops at its next file and is joined, or, still copying after the wait, is left
// to the end of the process with its part file, which the next run replaces.
//
// Every test installs its file operations with InstalledForRuns, which joins the run thread
// before the operations are uninstalled, so no run can reach them once they are gone.
#include "backup/backup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "backup/drives.h"
#include "backup/run.h"
#include "fs/file_ops.h"
#include "paths/project_key.h"
#include "settings/install_settings.h"
#include "shell/exit.h"
#include "support/command_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace storloom::backup {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `done` for up to 30 seconds.
template <class Done>
bool wait_for(Done done) {
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (done()) return true;
  }
  return false;
}

// Installs `ops` for the scope. Leaving it first waits for the run thread to end and joins it;
// a thread that does not end in time ends the test program, since it could still reach `ops`.
class InstalledForRuns {
 public:
  InstalledForRuns(backup::BackupRuns& runs, fs::FileOps& ops) : runs_(runs), installed_(ops) {}
  ~InstalledForRuns() {
    if (!runs_.settle(60s)) {
      ADD_FAILURE() << "the backup run did not end";
      std::abort();
    }
  }
  InstalledForRuns(const InstalledForRuns&) = delete;
  InstalledForRuns& operator=(const InstalledForRuns&) = delete;

 private:
  backup::BackupRuns& runs_;
  fs::ScopedFileOps installed_;
};

// A hold that a test releases, or that lets go by itself after 30 seconds.
class Hold {
 public:
  // Called where the operation is.
  void enter() {
    std::lock_guard lock(mutex_);
    entered_ = true;
    changed_.notify_all();
  }
  // Called where the operation waits.
  void wait_here() {
    enter();
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return !held_; });
  }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = true;
  bool entered_ = false;
};

// Opens of one file wait while held; every other call is the real one. After the release, each
// look at a project's backup choice (a status or a run's start reads it) notes whether the backup
// state read idle while the run asked for meanwhile had not yet made its copy.
class HoldingOps : public fs::FileOps {
 public:
  HoldingOps(stdfs::path file, std::function<bool()> idle)
      : file_(std::move(file)), idle_(std::move(idle)) {}
  std::expected<int, std::error_code> open_read(const stdfs::path& path) override {
    if (path == file_ && !released_) {
      hold_.wait_here();
    } else if (released_ &&
               path.filename() == backup::project_backup_setting_path("p").filename() && idle_() &&
               !stdfs::exists(follow_up_copy_)) {
      seen_idle_ = true;
    }
    return FileOps::open_read(path);
  }
  // Whether a file was opened, after the release, while the state read idle.
  bool seen_idle() const { return seen_idle_; }
  bool wait_entered() { return hold_.wait_entered(); }
  // `follow_up_copy` is the file the run asked for meanwhile copies.
  void release(stdfs::path follow_up_copy) {
    follow_up_copy_ = std::move(follow_up_copy);
    released_ = true;
    hold_.release();
  }

 private:
  const stdfs::path file_;
  const std::function<bool()> idle_;
  Hold hold_;
  stdfs::path follow_up_copy_;  // written before `released_` is raised
  std::atomic<bool> released_ = false;
  std::atomic<bool> seen_idle_ = false;
};

// Opens of one file fail.
class FailingOps : public fs::FileOps {
 public:
  explicit FailingOps(stdfs::path file) : file_(std::move(file)) {}
  std::expected<int, std::error_code> open_read(const stdfs::path& path) override {
    if (path == file_) return std::unexpected(std::make_error_code(std::errc::io_error));
    return FileOps::open_read(path);
  }

 private:
  const stdfs::path file_;
};

// The first open of a file named "notes-…" waits until the runs are asked to stop.
class UntilStopOps : public fs::FileOps {
 public:
  explicit UntilStopOps(const backup::BackupRuns& runs) : runs_(runs) {}
  std::expected<int, std::error_code> open_read(const stdfs::path& path) override {
    if (path.filename().string().starts_with("notes-") && !entered_.exchange(true)) {
      entered_once_.enter();
      (void)wait_for([&] { return runs_.stopping(); });
    }
    return FileOps::open_read(path);
  }
  bool wait_entered() { return entered_once_.wait_entered(); }

 private:
  const backup::BackupRuns& runs_;
  std::atomic<bool> entered_ = false;
  Hold entered_once_;
};

// The first part file a run renames into place waits while held, and then neither the rename nor
// the part's removal happens, as when the process ends there.
class CutOffOps : public fs::FileOps {
 public:
  using FileOps::rename_at;
  std::error_code rename_at(int from_dir, const std::string& from, int to_dir,
                            const std::string& to) override {
    if (from.ends_with(backup::kPartSuffix) &&
        from != std::string(backup::kMarkerName) + backup::kPartSuffix && !cut_.exchange(true)) {
      part_ = from;
      hold_.wait_here();
      return std::make_error_code(std::errc::io_error);
    }
    return FileOps::rename_at(from_dir, from, to_dir, to);
  }
  std::error_code remove_at(int dir, const std::string& name) override {
    if (cut_ && name == part_) return std::make_error_code(std::errc::io_error);
    return FileOps::remove_at(dir, name);
  }
  bool wait_entered() { return hold_.wait_entered(); }
  void release() { hold_.release(); }

 private:
  Hold hold_;
  std::atomic<bool> cut_ = false;
  std::string part_;  // written before the hold; read by the same thread after it
};

class BackupStarts : public ::testing::Test {
 protected:
  BackupStarts() : home_("HOME", core_.base().c_str()) {
    cloud_ = core_.base() / "Library" / "CloudStorage";
    stdfs::create_directories(cloud_ / "Dropbox");
    stdfs::create_directories(cloud_ / "OneDrive-Work");
    settings::Settings settings;
    settings.tier = "solo";
    settings.backup = settings::BackupSetting{"dropbox", (cloud_ / "Dropbox").string()};
    EXPECT_TRUE(settings::write_settings(core_.app(), settings).has_value());
  }
  ~BackupStarts() override { EXPECT_TRUE(runs().settle(30s)); }

  backup::BackupRuns& runs() { return *core_.app().state<backup::BackupRuns>(); }
  bool idle() {
    const backup::BackupState state = runs().snapshot();
    return !state.running && !state.start_after_run;
  }
  bool backed_up() {
    return idle() && backup_status(core_.app()).value("state", "") == "backed-up";
  }
  stdfs::path seat(const char* name, const char* text) {
    stdfs::path root = core_.seat_project(name);
    write(root / "notes.txt", text);
    return root;
  }
  static void write(const stdfs::path& path, const char* text) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::fputs(text, file);
    std::fclose(file);
  }
  // A project of `count` small files, notes-0.txt, ….
  stdfs::path seat_many(const char* name, int count) {
    stdfs::path root = core_.seat_project(name);
    for (int i = 0; i < count; ++i) {
      write(root / ("notes-" + std::to_string(i) + ".txt"), ("note " + std::to_string(i)).c_str());
    }
    return root;
  }
  // The files of the backup folder whose names begin with `prefix` or end with `suffix`.
  static int count_in(const stdfs::path& folder, std::string_view prefix, std::string_view suffix) {
    int count = 0;
    for (const auto& entry : stdfs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if ((!prefix.empty() && name.starts_with(prefix)) ||
          (!suffix.empty() && name.ends_with(suffix))) {
        ++count;
      }
    }
    return count;
  }

  testing::CoreFixture core_;
  testing::ScopedEnv home_;
  stdfs::path cloud_;
};

TEST_F(BackupStarts, ARunForAnotherProjectOrDriveShowsNoResultAndBothAreBackedUp) {
  for (bool other_project : {true, false}) {
    SCOPED_TRACE(other_project ? "another project opens" : "another drive is chosen");
    const stdfs::path a = seat(other_project ? "A" : "A2", "first");
    backup::backup_on_open(core_.app_handle());
    ASSERT_TRUE(wait_for([&] { return backed_up(); }));
    const stdfs::path a_backup = cloud_ / "Dropbox/StorLoom" / a.filename() / "notes.txt";
    EXPECT_EQ(testing::TempDir::read(a_backup), "first");

    HoldingOps ops(a / "notes.txt", [this] { return idle(); });
    InstalledForRuns installed(runs(), ops);
    std::this_thread::sleep_for(20ms);  // a later modification time
    write(a / "notes.txt", "second");
    ASSERT_TRUE(backup::start_backup(core_.app_handle()).has_value());
    ASSERT_TRUE(ops.wait_entered());

    stdfs::path b_backup;
    json::Value during;
    if (other_project) {
      const stdfs::path b = seat("B", "bee");
      backup::backup_on_open(core_.app_handle());
      during = backup::backup_status(core_.app());
      b_backup = cloud_ / "Dropbox/StorLoom/B/notes.txt";
    } else {
      auto chosen =
          core_.call("storloom_backup_choose",
                     {{"provider", "onedrive"}, {"root", (cloud_ / "OneDrive-Work").string()}});
      during = json::parse_strict(chosen.ok()).value_or(json::Value());
      b_backup = cloud_ / "OneDrive-Work/StorLoom" / a.filename() / "notes.txt";
    }
    EXPECT_EQ(during.value("state", ""), "backing-up") << during;
    EXPECT_FALSE(during.contains("lastBackupAt")) << during;
    EXPECT_FALSE(stdfs::exists(b_backup));

    ops.release(b_backup);
    ASSERT_TRUE(wait_for([&] { return backed_up(); }));
    // The run asked for meanwhile followed on without an idle moment in which a caller (this
    // test among them) could take the runs for finished.
    EXPECT_FALSE(ops.seen_idle());
    EXPECT_EQ(testing::TempDir::read(a_backup), "second");
    EXPECT_EQ(testing::TempDir::read(b_backup), other_project ? "bee" : "second");
    EXPECT_TRUE(backup::backup_status(core_.app()).contains("lastBackupAt"));
  }
}

TEST_F(BackupStarts, AFailedFileLeavesTheFingerprintOfTheLastGoodRun) {
  const stdfs::path root = seat("P", "fine");
  backup::backup_on_open(core_.app_handle());
  ASSERT_TRUE(wait_for([&] { return backed_up(); }));
  const backup::BackupState good = runs().snapshot();
  ASSERT_TRUE(good.fingerprint.has_value());

  std::this_thread::sleep_for(20ms);
  write(root / "notes.txt", "changed and unreadable");
  FailingOps ops(root / "notes.txt");
  InstalledForRuns installed(runs(), ops);
  auto ran = core_.call("storloom_backup_run");
  ASSERT_TRUE(ran.handled);
  ASSERT_TRUE(runs().settle(30s));
  json::Value status = backup::backup_status(core_.app());
  EXPECT_EQ(status.value("state", ""), "failed");
  EXPECT_EQ(status.value("problem", ""),
            "StorLoom could not copy the project to Dropbox. Check that Dropbox has room and is "
            "running.");
  const backup::BackupState after = runs().snapshot();
  EXPECT_EQ(after.fingerprint, good.fingerprint);
  EXPECT_EQ(after.last_backup_at, good.last_backup_at);
}

TEST_F(BackupStarts, AtExitTheRunUnderWayStopsAtItsNextFileAndIsJoined) {
  seat_many("Big", 40);
  const stdfs::path folder = cloud_ / "Dropbox/StorLoom/Big";
  UntilStopOps ops(runs());
  InstalledForRuns installed(runs(), ops);
  backup::backup_on_open(core_.app_handle());
  ASSERT_TRUE(ops.wait_entered());

  const auto started = Clock::now();
  shell::process_exit_hooks().run();
  EXPECT_LT(Clock::now() - started, runs().exit_wait);
  // Joined by the exit step: nothing is left to wait for.
  EXPECT_TRUE(runs().settle(0ms));
  // The file under way was copied whole; the run looked at no other.
  EXPECT_EQ(count_in(folder, "notes-", ""), 1);
  EXPECT_EQ(count_in(folder, "", backup::kPartSuffix), 0);
  // A run cut short is no backup.
  EXPECT_EQ(backup::backup_status(core_.app()).value("state", ""), "waiting");
  // No run starts after the exit steps.
  ASSERT_TRUE(backup::start_backup(core_.app_handle()).has_value());
  EXPECT_TRUE(idle());
}

TEST_F(BackupStarts, AtExitARunStillCopyingAfterTheWaitIsLeftAndTheNextRunReplacesItsPart) {
  const stdfs::path root = seat_many("Slow", 5);
  const stdfs::path folder = cloud_ / "Dropbox/StorLoom/Slow";
  runs().exit_wait = 200ms;
  {
    CutOffOps ops;
    InstalledForRuns installed(runs(), ops);
    backup::backup_on_open(core_.app_handle());
    ASSERT_TRUE(ops.wait_entered());

    const auto started = Clock::now();
    shell::process_exit_hooks().run();
    const auto took = Clock::now() - started;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 10s);
    EXPECT_FALSE(runs().settle(0ms));  // the exit went on without it

    // Here the process would end; the run's thread is let through instead.
    ops.release();
  }
  ASSERT_EQ(count_in(folder, "", backup::kPartSuffix), 1);

  const backup::RunOutcome next =
      backup::copy_project(root, folder, paths::project_key(root), timespec{1'700'000'000, 0});
  EXPECT_FALSE(next.whole_failed);
  EXPECT_EQ(next.failed, 0u);
  EXPECT_EQ(count_in(folder, "", backup::kPartSuffix), 0);
  for (int i = 0; i < 5; ++i) {
    const std::string name = "notes-" + std::to_string(i) + ".txt";
    EXPECT_EQ(testing::TempDir::read(folder / name), testing::TempDir::read(root / name)) << name;
  }
}

}  // namespace
}  // namespace storloom::backup
