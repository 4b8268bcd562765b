// The rule for files below a root (fs/beneath.h) on real links: a link at the end of the path, a
// link as a folder on the way, a dangling link, a named pipe and a way out of the root, through
// the reader, the atomic writers, the held folders and the tree removal; nothing outside the root
// is read, made, written or removed. And the link-free form of a resolved project path.
#include "fs/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fs/atomic_file.h"
#include "fs/file_ops.h"
#include "support/file_fakes.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace storloom::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// A root with one of each kind of entry, and a folder outside it that the links point into.
class Beneath : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("outside/secret.txt", "secret");
    stdfs::create_directories(outside() / "sub");
    dir_.write("root/plain.txt", "plain");
    dir_.write("root/folder/inner.txt", "inner");
    stdfs::create_symlink(outside() / "secret.txt", root() / "last-link");
    stdfs::create_symlink("plain.txt", root() / "inside-link");
    stdfs::create_directory_symlink(outside(), root() / "folder-link");
    stdfs::create_directory_symlink("folder", root() / "inside-folder-link");
    // The target of this link is left missing on purpose: a write that followed the link would
    // make outside/never, and the comparison in TearDown would then fail.
    stdfs::create_symlink(outside() / "never", root() / "dangling");
    ASSERT_TRUE(testing::make_fifo(root() / "fifo"));
    outside_before_ = listing(outside());
  }
  // GoogleTest runs this even after a failed ASSERT has ended the test body early, so each test of
  // the fixture is checked for changes to names, kinds and file contents outside the root.
  void TearDown() override {
    EXPECT_EQ(listing(outside()), outside_before_) << "something outside the root changed";
  }

  stdfs::path root() const { return dir_.path() / "root"; }
  stdfs::path outside() const { return dir_.path() / "outside"; }

  // Every entry below `folder` with its kind and, for a file, its content.
  static std::map<std::string, std::string> listing(const stdfs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
      const std::string key = stdfs::relative(entry.path(), folder).generic_string();
      // The link test has to come first: is_regular_file and is_directory follow links, so a link
      // to a file would otherwise be listed with its target's content and a changed link could go
      // unnoticed.
      if (entry.is_symlink()) {
        entries[key] = "-> " + stdfs::read_symlink(entry.path()).string();
      } else if (entry.is_regular_file()) {
        entries[key] = TempDir::read(entry.path());
      } else {
        entries[key] = entry.is_directory() ? "folder" : "other";
      }
    }
    return entries;
  }

  TempDir dir_;
  std::map<std::string, std::string> outside_before_;
};

struct Case {
  const char* relative;
  // The failure; none for success.
  std::optional<std::errc> error;
};

TEST_F(Beneath, ReadsOnlyRegularFilesReachedWithoutALink) {
  // A link is refused wherever it leads: inside-link and inside-folder-link stay below the root
  // and still fail. Leaving the root with .. gives a different code, cross_device_link. The pipe
  // must be refused without waiting, since nothing opens its other end.
  const std::vector<Case> cases{
      {"plain.txt", std::nullopt},
      {"folder/inner.txt", std::nullopt},
      {"last-link", std::errc::too_many_symbolic_link_levels},
      {"inside-link", std::errc::too_many_symbolic_link_levels},
      {"folder-link/secret.txt", std::errc::too_many_symbolic_link_levels},
      {"inside-folder-link/inner.txt", std::errc::too_many_symbolic_link_levels},
      {"dangling", std::errc::too_many_symbolic_link_levels},
      {"fifo", std::errc::not_supported},
      {"folder", std::errc::is_a_directory},
      {"missing.txt", std::errc::no_such_file_or_directory},
      {"../outside/secret.txt", std::errc::cross_device_link},
      {"plain.txt/x", std::errc::not_a_directory},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.relative);
    auto read = read_regular_beneath(root(), test.relative);
    if (!test.error) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(*read, TempDir::read(root() / test.relative));
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), *test.error);
    }
  }
}

// The ban on links covers only the names below the root. The root is the caller's own choice and
// may be a link, but it has to lead to a folder.
TEST_F(Beneath, TheRootItselfIsFollowedAsNamed) {
  stdfs::create_directory_symlink(root(), dir_.path() / "root-link");
  auto read = read_regular_beneath(dir_.path() / "root-link", "plain.txt");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "plain");
  auto file = read_regular_beneath(root() / "plain.txt", "x");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), std::errc::not_a_directory);
}

TEST_F(Beneath, WritesMakeFoldersBeneathTheRootAndNeverThroughALink) {
  // folder/../../outside/new.txt goes down one folder and up two, which ends beside the root,
  // hence cross_device_link. folder/.. stays within the root but ends in no file name, so it is an
  // invalid argument. folder-link/sub exists outside while folder-link/made does not, so both
  // opening and making a folder behind a link are covered.
  const std::vector<Case> cases{
      {"new.txt", std::nullopt},
      {"made/deeper/new.txt", std::nullopt},
      {"folder/inner.txt", std::nullopt},
      {"folder-link/new.txt", std::errc::too_many_symbolic_link_levels},
      {"folder-link/sub/new.txt", std::errc::too_many_symbolic_link_levels},
      {"folder-link/made/new.txt", std::errc::too_many_symbolic_link_levels},
      {"inside-folder-link/new.txt", std::errc::too_many_symbolic_link_levels},
      {"dangling/new.txt", std::errc::too_many_symbolic_link_levels},
      {"fifo/new.txt", std::errc::not_a_directory},
      {"plain.txt/new.txt", std::errc::not_a_directory},
      {"../outside/new.txt", std::errc::cross_device_link},
      {"folder/../../outside/new.txt", std::errc::cross_device_link},
      {"", std::errc::invalid_argument},
      {"/abs.txt", std::errc::invalid_argument},
      {"folder/..", std::errc::invalid_argument},
  };
  // Both writers must agree on all cases. The second pass runs on what the first one left, so
  // made/deeper/new.txt is first made along with its folders and then replaced.
  for (const bool rising : {false, true}) {
    for (const Case& test : cases) {
      SCOPED_TRACE(std::string(test.relative) + (rising ? " (rising)" : ""));
      const auto before = listing(root());
      auto written = rising ? write_rising_beneath(root(), test.relative, "new")
                            : write_atomic_beneath(root(), test.relative, "new");
      if (!test.error) {
        ASSERT_TRUE(written.has_value()) << written.error().to_text();
        EXPECT_EQ(TempDir::read(root() / test.relative), "new");
        continue;
      }
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), CommandError::from_io(std::make_error_code(*test.error)));
      EXPECT_EQ(listing(root()), before) << "a refused write changed the root";
    }
  }
}

TEST_F(Beneath, AWriteAtALinksNameReplacesTheLinkAndLeavesItsTarget) {
  // The write has to swap the directory entry without opening what was there: a writer that opened
  // the fifo would wait for a reader, and one that opened dangling would make outside/never.
  for (const char* name : {"last-link", "dangling", "fifo"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(write_atomic_beneath(root(), name, "mine").has_value());
    EXPECT_FALSE(stdfs::is_symlink(stdfs::symlink_status(root() / name)));
    EXPECT_EQ(TempDir::read(root() / name), "mine");
  }
  EXPECT_FALSE(stdfs::exists(outside() / "never"));
  EXPECT_TRUE(testing::temporaries_in(root()).empty());
}

TEST_F(Beneath, AFailedWriteLeavesTheTargetAndNoTemporary) {
  testing::ScriptedOps ops;
  // Only the rename fails, so a temporary file already exists by then, and the writer has to clean
  // it up.
  ops.failing[testing::Call::kRename] = std::make_error_code(std::errc::io_error);
  ScopedFileOps installed(ops);
  auto written = write_atomic_beneath(root(), "folder/inner.txt", "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), CommandError::from_io(std::make_error_code(std::errc::io_error)));
  EXPECT_EQ(TempDir::read(root() / "folder/inner.txt"), "inner");
  EXPECT_TRUE(testing::temporaries_in(root() / "folder").empty());
  // Proves that a temporary was really made; without this, the empty result above could also mean
  // that the write failed before it made one.
  ASSERT_EQ(ops.created.size(), 1u);
  EXPECT_TRUE(is_temporary_name(ops.created[0].native()));
}

TEST_F(Beneath, ARisingWriteNeverGivesTheFileAnEarlierTime) {
  struct stat status {};
  ASSERT_EQ(::stat((root() / "plain.txt").c_str(), &status), 0);
  // A time far ahead of the kernel's stamp for the new content.
  const timespec ahead{status.st_mtim.tv_sec + 3600, 5};
  const timespec times[2] = {ahead, ahead};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "plain.txt").c_str(), times, 0), 0);
  ASSERT_TRUE(write_rising_beneath(root(), "plain.txt", "plain").has_value());
  ASSERT_EQ(::stat((root() / "plain.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_mtim.tv_sec, ahead.tv_sec);
  // The old stamp ended in 5 nanoseconds and lies an hour ahead of the clock, so the new one is
  // that stamp plus one nanosecond: the same second, and 6. This needs a file system that keeps
  // full nanoseconds.
  EXPECT_EQ(status.st_mtim.tv_nsec, 6);
}

TEST_F(Beneath, OpeningFoldersMakesThemOnlyWhenAsked) {
  auto base = open_root_folder(root());
  ASSERT_TRUE(base.has_value());
  auto missing = open_folder_beneath(base->get(), "a/b", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(stdfs::exists(root() / "a"));
  ASSERT_TRUE(open_folder_beneath(base->get(), "a/b", true).has_value());
  EXPECT_TRUE(stdfs::is_directory(root() / "a/b"));
  auto linked = open_folder_beneath(base->get(), "folder-link/made", true);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), std::errc::too_many_symbolic_link_levels);
}

TEST_F(Beneath, AHeldFolderIsMadeBeneathTheRootAndRefusesLinksAndPipes) {
  struct HeldCase {
    const char* relative;
    // Names to be checked inside the folder when it is opened; one that does not exist yet is
    // accepted, as db and db-wal show.
    std::vector<std::string> names;
    std::optional<std::errc> error;
  };
  // Where the path is empty the folder is the root itself, and a refusal comes from one of the
  // names. plain.txt stands ahead of last-link and fifo to show that the check goes on past a good
  // first name.
  const std::vector<HeldCase> cases{
      {"made/deeper", {"db", "db-wal"}, std::nullopt},
      {"folder", {"inner.txt"}, std::nullopt},
      {"folder-link", {}, std::errc::too_many_symbolic_link_levels},
      {"folder-link/made", {}, std::errc::too_many_symbolic_link_levels},
      {"inside-folder-link", {}, std::errc::too_many_symbolic_link_levels},
      {"dangling/made", {}, std::errc::too_many_symbolic_link_levels},
      {"plain.txt/made", {}, std::errc::not_a_directory},
      {"", {"plain.txt", "last-link"}, std::errc::too_many_symbolic_link_levels},
      {"", {"dangling"}, std::errc::too_many_symbolic_link_levels},
      {"", {"inside-link"}, std::errc::too_many_symbolic_link_levels},
      {"", {"plain.txt", "fifo"}, std::errc::not_supported},
      // A folder is left to the program that opens the name: it fails without waiting.
      {"", {"folder"}, std::nullopt},
  };
  for (const HeldCase& test : cases) {
    SCOPED_TRACE(test.relative);
    const auto before = listing(root());
    auto held = HeldFolder::open(root(), test.relative, test.names);
    if (test.error) {
      ASSERT_FALSE(held.has_value());
      EXPECT_EQ(held.error(), *test.error);
      EXPECT_EQ(listing(root()), before) << "a refused folder changed the root";
      // With no names, the refusal came from the path, so making that folder alone must fail with
      // the same code. With names, the path is the root and fine by itself: for an empty path with
      // dangling, open fails but make_folder_beneath returns an empty code.
      EXPECT_EQ(make_folder_beneath(root(), test.relative),
                test.names.empty() ? std::make_error_code(*test.error) : std::error_code());
      continue;
    }
    ASSERT_TRUE(held.has_value()) << held.error().message();
    EXPECT_EQ(held->path(), root() / test.relative);
    EXPECT_TRUE(stdfs::is_directory(held->path()));
    // The result is an error code, so false means that the held folder is still the one at that
    // path.
    EXPECT_FALSE(held->still_there());
  }
}

// A folder held, then moved away with a link or another folder put in its place: the check after
// an open by path notices, and so does the one of a file opened there.
TEST_F(Beneath, AHeldFolderNoticesWhatWasPutOnItsWay) {
  auto held = HeldFolder::open(root(), "state/inner");
  ASSERT_TRUE(held.has_value());
  const Descriptor file(::open((held->path() / "db").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  EXPECT_FALSE(held->still_holds("db", file.get()));

  // The rename puts a different file under db while the descriptor keeps the first one. No link is
  // involved, but the mismatch is reported with the link error all the same.
  dir_.write("root/state/inner/other", "other");
  stdfs::rename(root() / "state/inner/other", root() / "state/inner/db");
  EXPECT_EQ(held->still_holds("db", file.get()), std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(held->still_there());

  // The new link leads to the very same folder, so following the path would still arrive at the
  // held one; the link on the way is enough for a refusal.
  stdfs::rename(root() / "state", root() / "state-moved");
  stdfs::create_directory_symlink(root() / "state-moved", root() / "state");
  EXPECT_EQ(held->still_there(), std::errc::too_many_symbolic_link_levels);
  stdfs::remove(root() / "state");
  // Now a real folder stands at the path, with no link anywhere, but it is not the one being held.
  stdfs::create_directories(root() / "state/inner");
  EXPECT_EQ(held->still_there(), std::errc::too_many_symbolic_link_levels);
  stdfs::remove_all(root() / "state");
  EXPECT_EQ(held->still_there(), std::errc::no_such_file_or_directory);
}

TEST_F(Beneath, RemovingATreeTakesLinksAsLinks) {
  dir_.write("root/tree/a.txt", "a");
  dir_.write("root/tree/sub/b.txt", "b");
  stdfs::create_directory_symlink(outside(), root() / "tree/sub/out");
  stdfs::create_symlink(outside() / "secret.txt", root() / "tree/secret");
  ASSERT_TRUE(testing::make_fifo(root() / "tree/pipe"));
  auto base = open_root_folder(root());
  ASSERT_TRUE(base.has_value());
  EXPECT_FALSE(remove_tree_beneath(base->get(), "tree"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root() / "tree")));
  EXPECT_FALSE(remove_tree_beneath(base->get(), "folder-link"));
  // Calling exists on a plain path would follow a link; the status of the entry itself shows
  // whether the link is gone.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root() / "folder-link")));
  EXPECT_FALSE(remove_tree_beneath(base->get(), "missing")) << "nothing there is success";
  EXPECT_EQ(remove_tree_beneath(base->get(), "../outside"), std::errc::invalid_argument);
}

// Each listing reads the folder from its start, however often the same descriptor is listed.
TEST_F(Beneath, AFolderListsTheSameNamesEveryTime) {
  auto base = open_root_folder(root() / "folder");
  ASSERT_TRUE(base.has_value());
  // A descriptor keeps its read position between listings, so a second round without a rewind
  // would start at the end and find nothing.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto names = names_in_folder(base->get());
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(*names, std::vector<std::string>{"inner.txt"});
  }
}

TEST_F(Beneath, ALinkFreeRelativePathFollowsTheLinksThatExist) {
  EXPECT_EQ(link_free_relative(root(), root() / "folder/inner.txt"),
            stdfs::path("folder/inner.txt"));
  // The existing part of the path is resolved and the missing rest is kept as given:
  // inside-folder-link leads to folder, and new/x.txt is added to it.
  EXPECT_EQ(link_free_relative(root(), root() / "inside-folder-link/new/x.txt"),
            stdfs::path("folder/new/x.txt"));
  EXPECT_EQ(link_free_relative(root(), root() / "inside-link"), stdfs::path("plain.txt"));
  EXPECT_EQ(link_free_relative(root(), root() / "made/x.txt"), stdfs::path("made/x.txt"));
  // The root itself is refused too: it has no name below the root that could be returned.
  for (const stdfs::path& out :
       {root() / "folder-link/x.txt", root() / "last-link", root(), root() / "../outside/x"}) {
    SCOPED_TRACE(out.string());
    auto relative = link_free_relative(root(), out);
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error(), std::errc::cross_device_link);
  }
}

TEST(FileOpsBeneath, RemovingAFolderTakesOnlyAnEmptyOne) {
  TempDir dir;
  dir.write("full/x", "x");
  stdfs::create_directory(dir.path() / "empty");
  auto base = open_root_folder(dir.path());
  ASSERT_TRUE(base.has_value());
  // A folder with something in it is refused and not emptied, unlike remove_tree_beneath, which
  // takes the whole tree.
  EXPECT_EQ(file_ops().remove_folder_at(base->get(), "full"), std::errc::directory_not_empty);
  EXPECT_FALSE(file_ops().remove_folder_at(base->get(), "empty"));
  EXPECT_FALSE(stdfs::exists(dir.path() / "empty"));
}

}  // namespace
}  // namespace storloom::fs
