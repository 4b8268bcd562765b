// Backup starts and the process-wide backup state with a running core: a run held in the middle
// by the file-operations seam while another project opens or another drive is chosen, and a
// failed file that leaves the fingerprint of the last good run in place.
#include "commands/backup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "command_fixture.h"
#include "commands/backup_drives.h"
#include "commands/install_settings.h"
#include "fs/file_ops.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace storloom::commands::backup {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

bool idle() {
  auto lock = lock_backup_state();
  return !backup_state().running && !backup_state().start_after_run;
}

// Opens of one file wait while held; every other call is the real one. After the release, each
// look at a project's backup choice (a status or a run's start reads it) notes whether the backup
// state read idle while the run asked for meanwhile had not yet made its copy.
class HoldingOps : public fs::FileOps {
 public:
  explicit HoldingOps(stdfs::path file) : file_(std::move(file)) {}
  std::expected<int, std::error_code> open_read(const stdfs::path& path) override {
    if (path == file_) {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    } else if (released_ && path.filename() == project_backup_setting_path("p").filename() &&
               idle() && !stdfs::exists(follow_up_copy_)) {
      seen_idle_ = true;
    }
    return FileOps::open_read(path);
  }
  // Whether a file was opened, after the release, while the state read idle.
  bool seen_idle() const { return seen_idle_; }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return entered_; });
  }
  // `follow_up_copy` is the file the run asked for meanwhile copies.
  void release(stdfs::path follow_up_copy) {
    std::lock_guard lock(mutex_);
    follow_up_copy_ = std::move(follow_up_copy);
    held_ = false;
    released_ = true;
    changed_.notify_all();
  }

 private:
  const stdfs::path file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = true;
  bool entered_ = false;
  stdfs::path follow_up_copy_;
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

class BackupStarts : public ::testing::Test {
 protected:
  BackupStarts() : home_("HOME", core_.base().c_str()) {
    cloud_ = core_.base() / "Library" / "CloudStorage";
    stdfs::create_directories(cloud_ / "Dropbox");
    stdfs::create_directories(cloud_ / "OneDrive-Work");
    Settings settings;
    settings.tier = "solo";
    settings.backup = BackupSetting{"dropbox", (cloud_ / "Dropbox").string()};
    EXPECT_TRUE(write_settings(core_.app(), settings).has_value());
    EXPECT_TRUE(wait_for([] { return idle(); }));
    reset_backup_state();
  }
  ~BackupStarts() override {
    EXPECT_TRUE(wait_for([] { return idle(); }));
  }

  // Polls `done` for up to 30 seconds.
  template <class Done>
  static bool wait_for(Done done) {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      if (done()) return true;
    }
    return false;
  }
  bool backed_up() {
    return idle() && backup_status(core_.app()).value("state", "") == "backed-up";
  }
  stdfs::path seat(const char* name, const char* text) {
    stdfs::path root = core_.seat_project(name);
    std::FILE* file = std::fopen((root / "notes.txt").c_str(), "wb");
    std::fputs(text, file);
    std::fclose(file);
    return root;
  }

  testing::CoreFixture core_;
  testing::ScopedEnv home_;
  stdfs::path cloud_;
};

TEST_F(BackupStarts, ARunForAnotherProjectOrDriveShowsNoResultAndBothAreBackedUp) {
  for (bool other_project : {true, false}) {
    SCOPED_TRACE(other_project ? "another project opens" : "another drive is chosen");
    const stdfs::path a = seat(other_project ? "A" : "A2", "first");
    backup_on_open(core_.app_handle());
    ASSERT_TRUE(wait_for([&] { return backed_up(); }));
    const stdfs::path a_backup = cloud_ / "Dropbox/StorLoom" / a.filename() / "notes.txt";
    EXPECT_EQ(testing::TempDir::read(a_backup), "first");

    HoldingOps ops(a / "notes.txt");
    fs::ScopedFileOps installed(ops);
    std::this_thread::sleep_for(20ms);  // a later modification time
    std::FILE* file = std::fopen((a / "notes.txt").c_str(), "wb");
    std::fputs("second", file);
    std::fclose(file);
    ASSERT_TRUE(start_backup(core_.app_handle()).has_value());
    ASSERT_TRUE(ops.wait_entered());

    stdfs::path b_backup;
    json::Value during;
    if (other_project) {
      const stdfs::path b = seat("B", "bee");
      backup_on_open(core_.app_handle());
      during = backup_status(core_.app());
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
    EXPECT_TRUE(backup_status(core_.app()).contains("lastBackupAt"));
  }
}

TEST_F(BackupStarts, AFailedFileLeavesTheFingerprintOfTheLastGoodRun) {
  const stdfs::path root = seat("P", "fine");
  backup_on_open(core_.app_handle());
  ASSERT_TRUE(wait_for([&] { return backed_up(); }));
  std::optional<std::uint64_t> good;
  std::optional<std::int64_t> last;
  {
    auto lock = lock_backup_state();
    good = backup_state().fingerprint;
    last = backup_state().last_backup_at;
  }
  ASSERT_TRUE(good.has_value());

  std::this_thread::sleep_for(20ms);
  std::FILE* file = std::fopen((root / "notes.txt").c_str(), "wb");
  std::fputs("changed and unreadable", file);
  std::fclose(file);
  FailingOps ops(root / "notes.txt");
  fs::ScopedFileOps installed(ops);
  auto ran = core_.call("storloom_backup_run");
  ASSERT_TRUE(ran.handled);
  ASSERT_TRUE(wait_for([] { return idle(); }));
  json::Value status = backup_status(core_.app());
  EXPECT_EQ(status.value("state", ""), "failed");
  EXPECT_EQ(status.value("problem", ""),
            "StorLoom could not copy the project to Dropbox. Check that Dropbox has room and is "
            "running.");
  auto lock = lock_backup_state();
  EXPECT_EQ(backup_state().fingerprint, good);
  EXPECT_EQ(backup_state().last_backup_at, last);
}

}  // namespace
}  // namespace storloom::commands::backup
