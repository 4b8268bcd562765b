#include "framework/log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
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

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Where the link `path` points; empty when it is no link.
fs::path link_target(const fs::path& path) {
  std::error_code not_a_link;
  return fs::read_symlink(path, not_a_link);
}

// Enough records of about 150 bytes for several rotations of a 1 KiB log, each found by its
// number.
constexpr int kRecords = 40;
constexpr std::size_t kSmallLog = 1024;
void log_records(std::string_view what, int from = 0, int to = kRecords) {
  const std::string padding(100, 'x');
  for (int i = from; i < to; ++i) spdlog::info("{} {:03} {}", what, i, padding);
}
std::string record(std::string_view what, int i) { return fmt::format("{} {:03} ", what, i); }

// The log folder is the user's: a link under the log's name, to a file kept elsewhere or to
// /dev/null, is written through for as long as the log runs. It stays a link to the same place,
// and neither it nor the rotated files left from an earlier run are renamed or removed.
TEST_F(LogTest, WritesThroughALinkUnderTheLogsName) {
  const fs::path elsewhere = dir_.write("elsewhere.txt", "an older line\n");
  for (const fs::path& target : {elsewhere, fs::path("/dev/null")}) {
    SCOPED_TRACE(target);
    TempDir folder;
    folder.write("StorLoom.1.log", "from an earlier run\n");
    fs::create_symlink(target, folder.path() / "StorLoom.log");
    auto result = framework::init_log(
        {.folder = folder.path(), .max_file_bytes = kSmallLog, .to_stdout = false});
    ASSERT_TRUE(result.has_value()) << result.error();
    log_records("through the link");
    framework::shutdown_log();
    EXPECT_EQ(fs::symlink_status(folder.path() / "StorLoom.log").type(), fs::file_type::symlink);
    EXPECT_EQ(link_target(folder.path() / "StorLoom.log"), target);
    EXPECT_EQ(names_in(folder.path()),
              (std::vector<std::string>{"StorLoom.1.log", "StorLoom.log"}));
    EXPECT_EQ(TempDir::read(folder.path() / "StorLoom.1.log"), "from an earlier run\n");
  }
  const std::string text = TempDir::read(elsewhere);
  EXPECT_TRUE(text.starts_with("an older line\n")) << text;
  std::vector<int> missing;
  for (int i = 0; i < kRecords; ++i)
    if (text.find(record("through the link", i)) == std::string::npos) missing.push_back(i);
  EXPECT_EQ(missing, std::vector<int>{}) << text;
}

// What the log's name is counts where a plain log would rotate: a link put there while the log
// runs is followed from then on and left in place; once the link is gone, a plain log begins and
// rotates.
TEST_F(LogTest, TheLogsNameIsLookedAtWhereItWouldRotate) {
  struct Case {
    const char* name;
    bool linked_before;
  };
  for (const Case& test : {Case{"becomes a link", false}, Case{"stops being a link", true}}) {
    SCOPED_TRACE(test.name);
    TempDir folder;
    const fs::path log = folder.path() / "StorLoom.log";
    const fs::path elsewhere = dir_.write(std::string(test.name) + ".txt", "");
    const auto link_or_remove = [&](bool linked) {
      fs::remove(log);
      if (linked) fs::create_symlink(elsewhere, log);
    };
    link_or_remove(test.linked_before);
    auto result = framework::init_log(
        {.folder = folder.path(), .max_file_bytes = kSmallLog, .to_stdout = false});
    ASSERT_TRUE(result.has_value()) << result.error();
    log_records("before", 0, 2);
    link_or_remove(!test.linked_before);
    log_records("after");
    framework::shutdown_log();

    const std::string last = record("after", kRecords - 1);
    if (test.linked_before) {
      EXPECT_EQ(fs::symlink_status(log).type(), fs::file_type::regular);
      EXPECT_NE(TempDir::read(log).find(last), std::string::npos);
      EXPECT_EQ(TempDir::read(elsewhere).find(last), std::string::npos);
      EXPECT_EQ(names_in(folder.path()),
                (std::vector<std::string>{"StorLoom.1.log", "StorLoom.2.log", "StorLoom.log"}));
    } else {
      EXPECT_EQ(link_target(log), elsewhere);
      EXPECT_NE(TempDir::read(elsewhere).find(last), std::string::npos);
      EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"StorLoom.log"});
    }
  }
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
