#include "fs/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
  for (const char* name : {"file", "folder", "dangling"}) {
    SCOPED_TRACE(name);
    auto created = file_ops().create_exclusive(dir.path() / name, 0666);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), std::errc::file_exists);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
}

TEST(FileOps, RemoveNeverTakesAFolder) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "folder");
  EXPECT_EQ(file_ops().remove(dir.path() / "folder"), std::errc::is_a_directory);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "folder"));
}

TEST(FileOps, FolderFlushReportsAMissingFolder) {
  TempDir dir;
  EXPECT_FALSE(file_ops().flush_folder(dir.path()));
  EXPECT_EQ(file_ops().flush_folder(dir.path() / "missing"), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace storloom::fs
