#include "framework/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/special_files.h"
#include "support/temp_dir.h"

namespace storloom::framework {
namespace {

namespace fs = std::filesystem;
using storloom::testing::TempDir;

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { framework::shutdown_log(); }
  TempDir dir_;
};

TEST_F(LogTest, WritesInfoWarningAndErrorButNoDebug) {
  framework::LogConfig config{.folder = dir_.path() / "state" / "logs", .to_stdout = false};
  ASSERT_TRUE(framework::init_log(config).has_value());
  spdlog::debug("storloom: a debug record");
  spdlog::trace("storloom: a trace record");
  spdlog::info("storloom: an info record");
  spdlog::warn("storloom: a warning record");
  spdlog::error("storloom: an error record");
  framework::log_from_window(2, "window debug");
  framework::log_from_window(5, "window error at https://x.example/a?token=1");
  framework::shutdown_log();

  std::string text = TempDir::read(config.folder / "StorLoom.log");
  for (const char* present : {"an info record", "a warning record", "an error record",
                              "window error at https://x.example/a?[redacted]"}) {
    EXPECT_NE(text.find(present), std::string::npos) << present << " in\n" << text;
  }
  for (const char* absent : {"debug record", "trace record", "window debug", "token=1"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in\n" << text;
  }
}

TEST_F(LogTest, RotatesAndKeepsThreeFilesInAll) {
  framework::LogConfig config{.folder = dir_.path(), .max_file_bytes = 4096, .to_stdout = false};
  ASSERT_TRUE(framework::init_log(config).has_value());
  std::string line(200, 'x');
  for (int i = 0; i < 200; ++i) spdlog::info("{} {}", i, line);
  spdlog::info("the last record");
  framework::shutdown_log();

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
    EXPECT_LE(fs::file_size(entry.path()), 4096u) << entry.path();
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"StorLoom.1.log", "StorLoom.2.log", "StorLoom.log"}));
  EXPECT_NE(TempDir::read(dir_.path() / "StorLoom.log").find("the last record"), std::string::npos);
}

TEST_F(LogTest, AppendsToAnExistingFile) {
  dir_.write("StorLoom.log", "an older line\n");
  ASSERT_TRUE(framework::init_log({.folder = dir_.path(), .to_stdout = false}).has_value());
  spdlog::info("a newer line");
  framework::shutdown_log();
  std::string text = TempDir::read(dir_.path() / "StorLoom.log");
  EXPECT_TRUE(text.starts_with("an older line\n")) << text;
  EXPECT_NE(text.find("a newer line"), std::string::npos);
}

TEST_F(LogTest, FailsWhenTheFolderCannotBeCreated) {
  // A file where a folder of the path should be: refused even for root.
  dir_.write("blocked", "");
  auto result =
      framework::init_log({.folder = dir_.path() / "blocked" / "logs", .to_stdout = false});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("log folder"), std::string::npos) << result.error();
}

// The log folder is the user's: a link under the log's name, to a file kept elsewhere or to
// /dev/null, is written through and stays a link.
TEST_F(LogTest, WritesThroughALinkUnderTheLogsName) {
  const fs::path elsewhere = dir_.write("elsewhere.txt", "an older line\n");
  for (const fs::path& target : {elsewhere, fs::path("/dev/null")}) {
    SCOPED_TRACE(target);
    TempDir folder;
    fs::create_symlink(target, folder.path() / "StorLoom.log");
    auto result = framework::init_log({.folder = folder.path(), .to_stdout = false});
    ASSERT_TRUE(result.has_value()) << result.error();
    spdlog::info("a line through the link");
    framework::shutdown_log();
    EXPECT_EQ(fs::symlink_status(folder.path() / "StorLoom.log").type(), fs::file_type::symlink);
  }
  const std::string text = TempDir::read(elsewhere);
  EXPECT_TRUE(text.starts_with("an older line\n")) << text;
  EXPECT_NE(text.find("a line through the link"), std::string::npos) << text;
}

// A named pipe under the log's name fails the start of the log at once instead of waiting for a
// reader, and stays.
TEST_F(LogTest, FailsWithoutWaitingWhenAPipeHasTheLogsName) {
  ASSERT_TRUE(storloom::testing::make_fifo(dir_.path() / "StorLoom.log"));
  auto result = framework::init_log({.folder = dir_.path(), .to_stdout = false});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("could not open"), std::string::npos) << result.error();
  EXPECT_EQ(fs::status(dir_.path() / "StorLoom.log").type(), fs::file_type::fifo);
}

TEST_F(LogTest, TheFileIsNotInheritedByChildPrograms) {
  ASSERT_TRUE(framework::init_log({.folder = dir_.path(), .to_stdout = false}).has_value());
  spdlog::info("open");
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    fs::path target = fs::read_symlink(entry.path(), error);
    if (error || target != dir_.path() / "StorLoom.log") continue;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ++found;
  }
  EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace storloom::framework
