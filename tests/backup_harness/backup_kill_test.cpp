// A harness backing up a generated project is killed with SIGKILL at random moments: after each
// kill every backup file under a project file's name holds that file's bytes or the bytes the
// backup held before, at most one ".storloom-part" is left, and the next run completes.
//
// The harness reads its requests from a fifo that this test keeps open until the backup is
// whole, so a round that is not killed ends only after its run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/run.h"
#include "framework/app.h"
#include "framework/folders.h"
#include "paths/project_key.h"
#include "settings/install_settings.h"
#include "support/kill_loop.h"
#include "support/project_generator.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace storloom::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives nullopt, so a missing file stays distinct from an empty one
// in the comparisons below.
std::optional<std::string> read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every listed file gets an entry; one with no backup yet is held as nullopt.
std::map<std::string, std::optional<std::string>> snapshot(const stdfs::path& folder,
                                                           const std::vector<std::string>& files) {
  std::map<std::string, std::optional<std::string>> out;
  for (const std::string& file : files) out[file] = read_file(folder / file);
  return out;
}

bool whole(const stdfs::path& root, const stdfs::path& folder,
           const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    if (read_file(folder / file) != read_file(root / file)) return false;
  }
  return true;
}

// The error_code overloads matter here: a kill can come before the run has made the folder, and
// then the iterator starts at its end and the count is 0 instead of an exception.
int parts_in(const stdfs::path& folder) {
  int parts = 0;
  std::error_code error;
  for (auto it = stdfs::recursive_directory_iterator(folder, error);
       it != stdfs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().native().ends_with(backup::kPartSuffix)) ++parts;
  }
  return parts;
}

TEST(BackupKill, ARunKilledAtAnyMomentLeavesWholeFilesAndTheNextRunCompletes) {
  TempDir dir;
  const stdfs::path root = dir.path() / "project";
  const std::vector<std::string> files = generate_project(root, shape_with_files(200), 23);
  const stdfs::path home = dir.path() / "home";
  const stdfs::path drive = home / "Dropbox";
  stdfs::create_directories(drive);
  {
    // Writes the settings the harness will read: this data folder lies under the directory that
    // the child gets as XDG_DATA_HOME. The scope ends the App before a child starts.
    framework::AppFolders folders = framework::AppFolders::under(dir.path());
    folders.data = dir.path() / "data" / framework::kAppIdentifier;
    framework::App app(folders, nullptr);
    settings::Settings settings;
    settings.tier = "solo";
    settings.backup = settings::BackupSetting{"dropbox", drive.string()};
    ASSERT_TRUE(settings::write_settings(app, settings).has_value());
  }
  const stdfs::path folder = drive / "StorLoom" / "project";
  const stdfs::path fifo = dir.path() / "requests";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  std::atomic<bool> stop{false};
  std::thread writer;
  // Raising `stop` first keeps the join from lasting until the backup is whole or the minute is
  // over. May be called repeatedly, since a joined thread is no longer joinable.
  auto end_writer = [&] {
    stop = true;
    if (writer.joinable()) writer.join();
  };
  // Prepares one round. The old writer must be joined first, because assigning to a joinable
  // std::thread ends the program. The project changes before the new writer starts: otherwise the
  // writer could find the backup already whole and close the fifo at once. Round 13, for example,
  // appends a space to files 3, 13, 23 and so on, so there is always something to copy.
  auto child = [&](int round) {
    end_writer();
    for (std::size_t i = round % 10; i < files.size(); i += 10) {
      std::ofstream(root / files[i], std::ios::app) << " ";
    }
    stop = false;
    writer = std::thread([&] {
      // Opened for both directions, the fifo does not make this thread wait for a reader, and the
      // harness sees no end of input while the descriptor is open.
      const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
      const std::string request = "{\"id\":1,\"cmd\":\"storloom_backup_run\",\"args\":{}}\n";
      if (fd >= 0) (void)!::write(fd, request.data(), request.size());
      // Bounded, so a run that never ends fails the round instead of hanging the test.
      for (auto until = std::chrono::steady_clock::now() + 60s;
           !stop && !whole(root, folder, files) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
      }
      if (fd >= 0) ::close(fd);
    });
    // The shell only redirects input: `$0` is the harness and `$1` the fifo. With exec the harness
    // takes over the shell's process, so a signal to the child reaches the harness itself.
    return Child{{"/bin/sh", "-c", "exec \"$0\" < \"$1\"",
                  beside_program(STORLOOM_HARNESS).string(), fifo.string()},
                 {"STORLOOM_PROJECT=" + root.string(), "HOME=" + home.string(),
                  "XDG_DATA_HOME=" + (dir.path() / "data").string(),
                  "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
                  "XDG_STATE_HOME=" + (dir.path() / "state").string()},
                 "",
                 "{\"id\":1,"};
  };
  std::map<std::string, std::optional<std::string>> before;
  auto checked_child = [&](int round) {
    Child made = child(round);
    before = snapshot(folder, files);
    return made;
  };
  // If a backup held "abc" and the project now holds "abc ", either text passes, but "ab" does
  // not. The copy made at the end runs in this process and leaves the backup whole for the next
  // round's snapshot.
  kill_loop(checked_child, [&](int, const ChildEnd&) {
    end_writer();
    for (const std::string& file : files) {
      std::optional<std::string> now = read_file(folder / file);
      if (!now) continue;
      EXPECT_TRUE(now == read_file(root / file) || now == before[file]) << file;
    }
    EXPECT_LE(parts_in(folder), 1);
    backup::RunOutcome next =
        backup::copy_project(root, folder, paths::project_key(root), timespec{1'700'000'000, 0});
    EXPECT_FALSE(next.whole_failed);
    EXPECT_EQ(next.failed, 0u);
    EXPECT_TRUE(whole(root, folder, files));
  });
  end_writer();
}

}  // namespace
}  // namespace storloom::testing
