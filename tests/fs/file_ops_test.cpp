/*
 * Runs the low-level file operations against real files, links, pipes, sockets and folders in a
 * temporary folder. Exclusive creation and reading are checked for their descriptor flags, and
 * both forms of append are taken through a table that names the expected error for each entry.
 * Opened descriptors are plain numbers, so the tests close them through the same interface. What
 * the appends wrote is read back after the loops, when the lines have added up.
 */
#include "fs/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/special_files.h"
#include "support/temp_dir.h"

namespace storloom::fs {
namespace {

using testing::TempDir;

bool closes_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Descriptors opened here must not leak into the child programs the core starts.
TEST(FileOps, OpensEveryDescriptorCloseOnExec) {
  TempDir dir;
  FileOps& ops = file_ops();
  auto created = ops.create_exclusive(dir.path() / "new", 0600);
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(closes_on_exec(*created));
  EXPECT_FALSE(ops.close(*created));

  auto opened = ops.open_read(dir.path() / "new");
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(closes_on_exec(*opened));
  EXPECT_FALSE(ops.close(*opened));
}

TEST(FileOps, ExclusiveCreationRefusesAnyExistingName) {
  TempDir dir;
  dir.write("file", "x");
  std::filesystem::create_directory(dir.path() / "folder");
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  // A dangling link counts as an existing name although nothing lies behind it. Following it would
  // make nowhere, which the check after the loop rules out.
  for (const char* name : {"file", "folder", "dangling"}) {
    SCOPED_TRACE(name);
    auto created = file_ops().create_exclusive(dir.path() / name, 0666);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), std::errc::file_exists);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
}

// An append opens only a regular file, made when missing, and never waits: a pipe with or without
// a reader, a socket or a folder under the name is refused, and a link at the end is not followed.
// Each case runs both in an open folder and by path.
TEST(FileOps, AnAppendOpensOnlyARegularFileAndNeverWaits) {
  namespace stdfs = std::filesystem;
  TempDir dir;
  dir.write("file", "old\n");
  stdfs::create_directory(dir.path() / "folder");
  stdfs::create_symlink(dir.path() / "file", dir.path() / "link");
  stdfs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  ASSERT_TRUE(testing::make_fifo(dir.path() / "lonely-pipe"));
  ASSERT_TRUE(testing::make_fifo(dir.path() / "read-pipe"));
  const testing::BoundSocket socket(dir.path() / "socket");
  ASSERT_TRUE(socket.bound());
  // A reader at the other end: a pipe opened for writing would not even wait.
  const int reader = ::open((dir.path() / "read-pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Opening with O_NONBLOCK returns at once though no writer exists. The descriptor stays open
  // through the loop, or read-pipe would become a second lonely-pipe.
  ASSERT_GE(reader, 0);

  struct Case {
    const char* name;
    std::optional<std::errc> error;
  };
  const std::vector<Case> cases{
      {"file", std::nullopt},
      {"new", std::nullopt},
      {"lonely-pipe", std::errc::not_supported},
      {"read-pipe", std::errc::not_supported},
      {"socket", std::errc::not_supported},
      {"folder", std::errc::is_a_directory},
      {"link", std::errc::too_many_symbolic_link_levels},
      {"dangling", std::errc::too_many_symbolic_link_levels},
  };
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // The first pass gives a bare name with the folder's descriptor, the second a full path with
  // AT_FDCWD. Files are not reset in between, so new is made in the first pass and appended to in
  // the second.
  for (const bool in_folder : {true, false}) {
    for (const Case& test : cases) {
      SCOPED_TRACE(std::string(test.name) + (in_folder ? " in the folder" : " by path"));
      auto opened = in_folder ? file_ops().open_append(folder, test.name, 0666)
                              : file_ops().open_append(AT_FDCWD, dir.path() / test.name, 0666);
      if (test.error) {
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), *test.error);
        continue;
      }
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      EXPECT_TRUE(closes_on_exec(*opened));
      // O_APPEND must be set and O_NONBLOCK clear: whatever keeps the open from waiting may not
      // stay on the descriptor, where it would change how later calls on it behave.
      EXPECT_EQ(::fcntl(*opened, F_GETFL) & (O_NONBLOCK | O_APPEND), O_APPEND);
      EXPECT_EQ(::write(*opened, "x\n", 2), 2);
      EXPECT_FALSE(file_ops().close(*opened));
    }
  }
  ::close(folder);
  ::close(reader);
  // One x line comes from each of the two passes, after the old content, so nothing was truncated.
  EXPECT_EQ(TempDir::read(dir.path() / "file"), "old\nx\nx\n");
  EXPECT_EQ(TempDir::read(dir.path() / "new"), "x\nx\n");
  EXPECT_FALSE(stdfs::exists(dir.path() / "nowhere"));
  // The refused pipe is still a pipe and was not replaced by a file.
  EXPECT_EQ(stdfs::status(dir.path() / "lonely-pipe").type(), stdfs::file_type::fifo);
}

// The append for the user's own files follows links and takes a device, and still never waits: a
// pipe, with or without a reader, or a socket, reached directly or through a link, is refused.
TEST(FileOps, AnAppendThatFollowsLinksRefusesOnlyWhatWouldWait) {
  namespace stdfs = std::filesystem;
  TempDir dir;
  dir.write("file", "old\n");
  stdfs::create_directory(dir.path() / "folder");
  stdfs::create_symlink(dir.path() / "file", dir.path() / "link");
  // A device behind a link: accepted here, since writing to it does not wait.
  stdfs::create_symlink("/dev/null", dir.path() / "null");
  ASSERT_TRUE(testing::make_fifo(dir.path() / "lonely-pipe"));
  ASSERT_TRUE(testing::make_fifo(dir.path() / "read-pipe"));
  stdfs::create_symlink(dir.path() / "read-pipe", dir.path() / "pipe-link");
  const testing::BoundSocket socket(dir.path() / "socket");
  ASSERT_TRUE(socket.bound());
  const int reader = ::open((dir.path() / "read-pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  struct Case {
    const char* name;
    std::optional<std::errc> error;
  };
  // Unlike with open_append, a link is judged by what it leads to: link reaches a regular file and
  // passes, pipe-link reaches a pipe and gets the same refusal as the pipe itself.
  const std::vector<Case> cases{
      {"file", std::nullopt},
      {"new", std::nullopt},
      {"link", std::nullopt},
      {"null", std::nullopt},
      {"lonely-pipe", std::errc::not_supported},
      {"read-pipe", std::errc::not_supported},
      {"pipe-link", std::errc::not_supported},
      {"socket", std::errc::not_supported},
      {"folder", std::errc::is_a_directory},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto opened = file_ops().open_append_following(dir.path() / test.name, 0666);
    if (test.error) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), *test.error);
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_TRUE(closes_on_exec(*opened));
    EXPECT_EQ(::fcntl(*opened, F_GETFL) & (O_NONBLOCK | O_APPEND), O_APPEND);
    EXPECT_EQ(::write(*opened, "x\n", 2), 2);
    EXPECT_FALSE(file_ops().close(*opened));
  }
  ::close(reader);
  // This file gets two lines in a single pass, one under its own name and one through link; new
  // gets one.
  EXPECT_EQ(TempDir::read(dir.path() / "file"), "old\nx\nx\n");
  EXPECT_EQ(TempDir::read(dir.path() / "new"), "x\n");
  // The append went through the link and did not put a file in its place.
  EXPECT_EQ(stdfs::symlink_status(dir.path() / "link").type(), stdfs::file_type::symlink);
  EXPECT_EQ(stdfs::status(dir.path() / "lonely-pipe").type(), stdfs::file_type::fifo);
}

TEST(FileOps, RemoveNeverTakesAFolder) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "folder");
  // The folder is empty, so the refusal is due to its kind and not its contents.
  EXPECT_EQ(file_ops().remove(dir.path() / "folder"), std::errc::is_a_directory);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "folder"));
}

TEST(FileOps, FolderFlushReportsAMissingFolder) {
  TempDir dir;
  // A false result is an empty error code, so flushing an existing folder succeeds.
  EXPECT_FALSE(file_ops().flush_folder(dir.path()));
  EXPECT_EQ(file_ops().flush_folder(dir.path() / "missing"), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace storloom::fs
