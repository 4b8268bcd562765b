// The storloom executable as a person starts it: it opens its window and stops cleanly on
// SIGTERM and SIGINT, also with a log that is a link; without a display, with a log folder that
// cannot be created, or with a pipe under the log's name, it stops at once before any window with
// "StorLoom could not start its window".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/special_files.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

extern char** environ;

namespace storloom::e2e {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Started {
  pid_t pid = -1;
  fs::path out;
  fs::path err;
};

// The environment of this process with `changes` applied ("NAME=value" sets, "NAME" removes).
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& change : changes) {
      if (change.substr(0, change.find('=')) == name) replaced = true;
    }
    if (!replaced) out.push_back(text);
  }
  for (const std::string& change : changes) {
    if (change.find('=') != std::string::npos) out.push_back(change);
  }
  return out;
}

Started start(const TempDir& dir, const std::vector<std::string>& changes) {
  Started started{-1, dir.path() / "stdout.txt", dir.path() / "stderr.txt"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, started.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<std::string> env = environment_with(changes);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string program = testing::beside_program(STORLOOM_EXECUTABLE).string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  posix_spawn(&started.pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return started;
}

// The exit status, or -1 when the process had to be killed after `limit`.
int wait_for(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_or_empty(const fs::path& file) {
  std::error_code error;
  return fs::exists(file, error) ? TempDir::read(file) : std::string();
}

// Whether `text` shows up in `file` within a minute (the page's start under a loaded machine).
bool shows_up(const fs::path& file, std::string_view text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read_or_empty(file).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::vector<std::string> home_in(const TempDir& dir) {
  return {"HOME=" + dir.path().string(), "XDG_STATE_HOME=" + (dir.path() / "state").string(),
          "XDG_DATA_HOME=" + (dir.path() / "data").string(),
          "XDG_CONFIG_HOME=" + (dir.path() / "config").string(), "STORLOOM_PROJECT"};
}

TEST(Start, OpensTheWindowAndStopsLikeClosingItOnEachSignal) {
  for (int signal : {SIGTERM, SIGINT}) {
    TempDir dir;
    Started app = start(dir, home_in(dir));
    ASSERT_GT(app.pid, 0);
    fs::path log = dir.path() / "state" / "org.storloom.app" / "logs" / "StorLoom.log";
    // The page reports itself ready through its log channel once it has talked to the core.
    ASSERT_TRUE(shows_up(log, "window ready")) << read_or_empty(app.err);
    ::kill(app.pid, signal);
    EXPECT_EQ(wait_for(app.pid), 0) << "signal " << signal << "\n" << read_or_empty(app.err);

    std::string text = read_or_empty(log);
    EXPECT_NE(text.find("[info] storloom: starting StorLoom 0.1.4"), std::string::npos) << text;
    EXPECT_NE(text.find("[info] storloom: exiting"), std::string::npos) << text;
    EXPECT_EQ(text.find("[debug]"), std::string::npos) << text;
    EXPECT_EQ(text.find("[trace]"), std::string::npos) << text;
    // The same records go to standard output.
    EXPECT_NE(read_or_empty(app.out).find("storloom: exiting"), std::string::npos);
  }
}

// The log folder is the user's own: a log that is a link, to a file kept elsewhere or to
// /dev/null, is written through as before, and the linked file gets the records.
TEST(Start, StartsWithALogThatIsALink) {
  TempDir elsewhere;
  const fs::path kept = elsewhere.write("kept.log", "an older line\n");
  for (const fs::path& target : {kept, fs::path("/dev/null")}) {
    SCOPED_TRACE(target);
    TempDir dir;
    const fs::path log = dir.path() / "state" / "org.storloom.app" / "logs" / "StorLoom.log";
    fs::create_directories(log.parent_path());
    fs::create_symlink(target, log);
    Started app = start(dir, home_in(dir));
    ASSERT_GT(app.pid, 0);
    // Standard output gets the same records, whatever the log leads to.
    ASSERT_TRUE(shows_up(app.out, "window ready")) << read_or_empty(app.err);
    ::kill(app.pid, SIGTERM);
    EXPECT_EQ(wait_for(app.pid), 0) << read_or_empty(app.err);
    EXPECT_EQ(fs::symlink_status(log).type(), fs::file_type::symlink);
  }
  const std::string text = TempDir::read(kept);
  EXPECT_TRUE(text.starts_with("an older line\n")) << text;
  for (const char* record : {"storloom: starting StorLoom", "window ready", "storloom: exiting"}) {
    EXPECT_NE(text.find(record), std::string::npos) << record << " in\n" << text;
  }
}

TEST(Start, StopsBeforeAnyWindowWhenTheWindowCannotBeBuilt) {
  struct Case {
    const char* what;
    std::vector<std::string> changes;
    std::string says;  // the reason given after the message
  };
  TempDir blocked;
  fs::path file = blocked.write("not-a-folder", "");
  // A pipe nobody reads under the log's name: opening it to write would wait for a reader.
  TempDir piped;
  const fs::path pipe = piped.path() / "org.storloom.app" / "logs" / "StorLoom.log";
  fs::create_directories(pipe.parent_path());
  ASSERT_TRUE(testing::make_fifo(pipe));
  const std::vector<Case> cases = {
      {"no display", {"DISPLAY", "WAYLAND_DISPLAY"}, "the window system is not available"},
      {"a log folder that cannot be created",
       {"XDG_STATE_HOME=" + file.string()},
       "could not create the log folder"},
      {"a pipe under the log's name",
       {"XDG_STATE_HOME=" + piped.path().string()},
       "could not open " + pipe.string()},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> changes = home_in(dir);
    for (const std::string& change : c.changes) {
      std::erase_if(changes, [&](const std::string& e) {
        return e.substr(0, e.find('=')) == change.substr(0, change.find('='));
      });
      changes.push_back(change);
    }
    Started app = start(dir, changes);
    ASSERT_GT(app.pid, 0);
    int status = wait_for(app.pid);
    EXPECT_NE(status, 0) << c.what;
    EXPECT_NE(status, -1) << c.what << ": it kept running";
    // GTK may warn on standard error before the message, so look for the message, not its place.
    EXPECT_NE(read_or_empty(app.err).find("StorLoom could not start its window: " + c.says),
              std::string::npos)
        << c.what << ": " << read_or_empty(app.err);
  }
  EXPECT_EQ(fs::status(pipe).type(), fs::file_type::fifo);
}

}  // namespace
}  // namespace storloom::e2e
