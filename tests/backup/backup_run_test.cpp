// One backup run's file work on real folders: what an unchanged rerun touches, copies of equal
// size, the marker, links planted in the backup folder, and the clone branch of the copy through
// the file-operations seam.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/drives.h"
#include "backup/run.h"
#include "support/file_fakes.h"
#include "support/log_capture.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace storloom::backup {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// Runs the backup code on real files in temporary folders and judges it by what is left on disk:
// contents, times, modes, inode numbers and links. Two groups need no run, one for names and time
// stamps and one for the list of files a walk returns. The others copy a project into a drive
// folder with `copy_project`, often twice, to see what the second run leaves alone. Where the file
// system's own answer matters, a recording or scripted set of file operations is installed for the
// length of a scope. The last test wants a real cloning volume and is skipped without one.
constexpr const char* kKey = "project-1";

// `lstat` reports on a link itself and does not follow it. A failure is recorded with the path and
// the test goes on with a zeroed status, since a fatal assertion cannot be used in a function that
// returns a value.
struct stat status_of(const stdfs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

timespec at_seconds(time_t seconds) { return timespec{seconds, 0}; }

// Sets access and modification time alike, on a link itself if the path is one. The assertion
// returns only from this helper, so a failure here does not stop the calling test.
void set_time(const stdfs::path& path, time_t seconds) {
  const timespec times[2] = {at_seconds(seconds), at_seconds(seconds)};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A new fixture is made for each test, so no backup folder carries over. `root` and `folder` are
// only paths: the project appears with the first file written, and a run creates the backup folder
// if it is missing.
class BackupRun : public ::testing::Test {
 protected:
  stdfs::path root() const { return dir_.path() / "project"; }
  stdfs::path folder() const { return dir_.path() / "drive" / "StorLoom" / "project"; }
  stdfs::path outside() const { return dir_.path() / "outside"; }
  // The time passed in is fixed, so two runs within one test differ only in what the test changed
  // on disk.
  backup::RunOutcome run() {
    return backup::copy_project(root(), folder(), kKey, at_seconds(1'700'000'000));
  }

  TempDir dir_;
};

TEST(BackupNames, CloudStorageNamesTellProviderAndAccount) {
  struct Case {
    const char* name;
    std::optional<backup::Provider> provider;
    std::optional<std::string> account;
  };
  // An empty provider means the name is refused; an empty account means the drive is found without
  // one. The first provider's name may be followed directly by an account, which counts only with
  // text before the @ and loses a trailing folder part. The second needs the hyphen, even with
  // nothing after it, while the last two also stand alone. "DropboxWork" shows that a matching
  // start is not enough.
  const Case cases[] = {
      {"ProtonDrive", backup::Provider::kProtonDrive, std::nullopt},
      {"ProtonDrive-pat@example.com-folder", backup::Provider::kProtonDrive, "pat@example.com"},
      {"ProtonDrivepat@example.com", backup::Provider::kProtonDrive, "pat@example.com"},
      {"ProtonDrive-@example.com", backup::Provider::kProtonDrive, std::nullopt},
      {"ProtonDrive-pat", backup::Provider::kProtonDrive, std::nullopt},
      {"ProtonDriv", std::nullopt, std::nullopt},
      {"GoogleDrive-", backup::Provider::kGoogleDrive, std::nullopt},
      {"GoogleDrive-me@example.com", backup::Provider::kGoogleDrive, "me@example.com"},
      {"GoogleDrive", std::nullopt, std::nullopt},
      {"Dropbox", backup::Provider::kDropbox, std::nullopt},
      {"Dropbox-Work", backup::Provider::kDropbox, "Work"},
      {"Dropbox-", backup::Provider::kDropbox, std::nullopt},
      {"DropboxWork", std::nullopt, std::nullopt},
      {"Dropbox (Old)", std::nullopt, std::nullopt},
      {"OneDrive-Contoso", backup::Provider::kOneDrive, "Contoso"},
      {"OneDrive", backup::Provider::kOneDrive, std::nullopt},
      {"iCloud Drive", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto drive = backup::parse_cloud_storage_name("/cloud", c.name);
    ASSERT_EQ(drive.has_value(), c.provider.has_value());
    // The assertion above made both sides agree, so an empty `drive` means a refusal was expected
    // and there is nothing to compare.
    if (!drive) continue;
    EXPECT_EQ(drive->provider, *c.provider);
    EXPECT_EQ(drive->account, c.account);
    EXPECT_EQ(drive->root, stdfs::path("/cloud") / c.name);
  }
}

TEST(BackupNames, StampsAndMillis) {
  EXPECT_EQ(backup::utc_stamp(1'700'000'000), "20231114-221320");
  // Times before 1970 are held at the epoch, in the stamp and in the milliseconds below.
  EXPECT_EQ(backup::utc_stamp(-5), "19700101-000000");
  // Nanoseconds are cut, not rounded: 2000 + 999 = 2999, although the time is almost 3 seconds.
  EXPECT_EQ(backup::epoch_millis(timespec{2, 999'999'999}), 2999u);
  EXPECT_EQ(backup::epoch_millis(timespec{-1, 0}), 0u);
}

// A run copies every file of the project, hidden ones and the versions store among them, but
// never the index, the project's state, the names of other programs' scratch files, its own
// marker, part files and kept-aside copies, links, pipes or names that are not UTF-8.
TEST(BackupWalk, LeavesOutWhatARunNeverCopies) {
  TempDir project;
  struct Case {
    const char* path;
    bool walked;
  };
  // Many rows differ from a neighbour in one respect. `.lock` counts at the end of a name but not
  // in `a.lock.txt`, and `~$` at the start but not in `x~$y.txt`. The cache is left out only in
  // the project's own `.storloom`, not in one under `sub`, while the marker's name is left out at
  // any depth. A folder with an excluded name takes its contents with it.
  const std::vector<Case> cases = {
      {"project.storloom.json", true},
      {".hidden.json", true},
      {".storloom/drive.json", true},
      {".storloom/statements/a.json", true},
      {"sub/.storloom/cache/kept.txt", true},
      {"versions/objects/ab/cdef", true},
      {"scenes/a.lock.txt", true},
      {"scenes/x~$y.txt", true},
      {".storloom/cache/index.db", false},
      {".storloom/state/backup.json", false},
      {".storloom-backup.json", false},
      {"scenes/.storloom-backup.json", false},
      {"scenes/.DS_Store", false},
      {"scenes/~$draft.docx", false},
      {"scenes/a.lock", false},
      {"scenes/b.tmp", false},
      {"scenes/c.storloom-part", false},
      {"scenes/d.storloom-tmp", false},
      {"scenes/e.txt.storloom-conflict-1", false},
      {"held.lock/inside.txt", false},
      {"scenes/bad\xff.txt", false},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    // Every row becomes a real file, the excluded ones too, so whatever is absent from the walk
    // was left out because of its path.
    project.write(c.path, "x");
    if (c.walked) expected.emplace_back(c.path);
  }
  // The target resolves to an existing file, so the link is left out for being a link and not for
  // leading nowhere.
  stdfs::create_symlink("../project.storloom.json", project.path() / "scenes/link.md");
  // Opening a pipe for reading can block until a writer comes, which is one reason a walk must not
  // treat it as a file.
  ASSERT_TRUE(testing::make_fifo(project.path() / "scenes/pipe.md"));
  std::sort(expected.begin(), expected.end());

  // The capture has to be in place before the walk, which writes the line checked at the end.
  testing::LogCapture log;
  std::vector<std::string> walked;
  for (const WalkedFile& file : walk_project(project.path())) {
    EXPECT_EQ(file.absolute, project.path() / file.relative);
    walked.push_back(file.relative);
  }
  // Both lists are sorted because the order of the walk is not part of what is tested.
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, expected);
  const std::vector<std::string> lines = log.lines();
  // Only the name that is not UTF-8 is reported; the other omissions are silent. In the line its
  // bad byte appears as U+FFFD, the three bytes EF BF BD.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines.front().find("scenes/bad\xEF\xBF\xBD.txt"), std::string::npos) << lines.front();
}

TEST_F(BackupRun, AnUnchangedRerunOpensNoProjectFileAndKeepsEveryCopy) {
  dir_.write("project/a.txt", "alpha");
  dir_.write("project/deep/b.txt", "beta");
  backup::RunOutcome first = run();
  EXPECT_FALSE(first.whole_failed);
  EXPECT_EQ(first.failed, 0u);
  // Replacing a file by renaming another over it changes its inode number, so an equal number
  // later shows that the same file is still there, which equal contents would not.
  const ino_t inode = status_of(folder() / "deep/b.txt").st_ino;

  // Declared outside the block so that the list of opened files can be read after the operations
  // are uninstalled.
  testing::ScriptedOps ops;
  {
    fs::ScopedFileOps installed(ops);
    backup::RunOutcome again = run();
    EXPECT_EQ(again.failed, 0u);
  }
  for (const stdfs::path& opened : ops.opened_for_read) {
    // The backup folder lies under `drive`, outside this prefix, so a run may still open its own
    // files there, such as the marker.
    EXPECT_FALSE(opened.native().starts_with(root().native())) << "opened " << opened;
  }
  EXPECT_EQ(status_of(folder() / "deep/b.txt").st_ino, inode);
  EXPECT_EQ(TempDir::read(folder() / ".storloom-backup.json"),
            "{\n  \"project\": \"project-1\"\n}");
}

TEST_F(BackupRun, EqualBytesUnderAnotherTimeAreNotCopied) {
  const stdfs::path source = dir_.write("project/a.txt", "same");
  ASSERT_FALSE(run().whole_failed);
  const stdfs::path copy = folder() / "a.txt";
  // The source keeps the time of its writing, far later than this one. Size matches and time does
  // not, so only the bytes can show that nothing changed.
  set_time(copy, 1'000'000);
  const ino_t inode = status_of(copy).st_ino;
  backup::RunOutcome again = run();
  // Neither count can be negative, so a sum of 0 means both are 0.
  EXPECT_EQ(again.failed + again.kept_aside, 0u);
  EXPECT_EQ(status_of(copy).st_ino, inode);
  // The copy's time is left as it was too, so a file found equal is not even touched up.
  EXPECT_EQ(status_of(copy).st_mtim.tv_sec, 1'000'000);
  // Different bytes of the same size, the copy older: replaced.
  dir_.write("project/a.txt", "diff");
  set_time(source, 1'500'000);
  ASSERT_EQ(run().failed, 0u);
  EXPECT_EQ(TempDir::read(copy), "diff");
  // A replaced copy takes over the source's time, which is what lets a later run see it as
  // unchanged.
  EXPECT_EQ(status_of(copy).st_mtim.tv_sec, 1'500'000);
}

TEST_F(BackupRun, AForeignOrLinkedMarkerFailsTheWholeRun) {
  dir_.write("project/a.txt", "alpha");
  // The marker is there before the first run and names another project, so the folder belongs to
  // that one.
  dir_.write("drive/StorLoom/project/.storloom-backup.json", "{\"project\": \"other\"}");
  backup::RunOutcome foreign = run();
  EXPECT_TRUE(foreign.whole_failed);
  // Nothing was copied, so ownership is settled before the first project file is written.
  EXPECT_FALSE(stdfs::exists(folder() / "a.txt"));

  // A marker that is a link reads as another project's, even when it names this one.
  const stdfs::path real = dir_.write("outside/marker.json", "{\"project\": \"project-1\"}");
  // The old marker must go first, because `create_symlink` fails when the name is taken.
  stdfs::remove(folder() / backup::kMarkerName);
  stdfs::create_symlink(real, folder() / backup::kMarkerName);
  EXPECT_EQ(backup::marker_owner(folder(), kKey), backup::MarkerOwner::kOther);
  EXPECT_TRUE(run().whole_failed);
  EXPECT_FALSE(stdfs::exists(folder() / "a.txt"));
}

TEST_F(BackupRun, LinksPlantedInTheBackupFolderChangeNothingOutsideIt) {
  dir_.write("project/graphs/a.txt", "project a");
  dir_.write("project/b.txt", "project b");
  dir_.write("project/c.txt", "project c");
  dir_.write("project/d.txt", "project d");
  dir_.write("outside/a.txt", "outside a");
  const stdfs::path secret = dir_.write("outside/secret", "secret");
  const stdfs::path c_outside = dir_.write("outside/c", "outside c");
  stdfs::create_directories(folder());
  // Each of the three links sits at a different point of a copy: a folder on the way to the file,
  // the part file it is written to first, and the finished name. The file `d.txt` has no link in
  // its way and shows that the run goes on past the failures.
  stdfs::create_symlink(outside(), folder() / "graphs");
  stdfs::create_symlink(secret, folder() / "b.txt.storloom-part");
  stdfs::create_symlink(c_outside, folder() / "c.txt");

  backup::RunOutcome outcome = run();
  EXPECT_FALSE(outcome.whole_failed);
  EXPECT_EQ(outcome.failed, 3u);
  // Following any of the links would have overwritten one of these three, so their old contents
  // are the proof.
  EXPECT_EQ(TempDir::read(outside() / "a.txt"), "outside a");
  EXPECT_EQ(TempDir::read(secret), "secret");
  EXPECT_EQ(TempDir::read(c_outside), "outside c");
  EXPECT_FALSE(stdfs::exists(outside() / "a.txt.storloom-part"));
  // The links are still links, so the run neither removed them nor put files in their place.
  for (const char* link : {"graphs", "b.txt.storloom-part", "c.txt"}) {
    EXPECT_TRUE(stdfs::is_symlink(folder() / link)) << link;
  }
  EXPECT_EQ(TempDir::read(folder() / "d.txt"), "project d");
  EXPECT_FALSE(stdfs::exists(folder() / "b.txt"));
}

// The clone answers what the test asks; copy_range may claim no support too.
class CloneOps : public testing::ScriptedOps {
 public:
  // An empty code means no scripted answer: the call then goes on to the real operation in
  // `FileOps`.
  std::error_code clone_answer;
  std::error_code range_answer;
  int clones = 0;
  int ranges = 0;
  // The count rises before the answer is chosen, so refused attempts are counted as well. A
  // scripted error returns without touching either file.
  std::error_code clone(int from, int to) override {
    ++clones;
    if (clone_answer) return clone_answer;
    return FileOps::clone(from, to);
  }
  std::expected<std::size_t, std::error_code> copy_range(int from, int to,
                                                         std::size_t size) override {
    ++ranges;
    if (range_answer) return std::unexpected(range_answer);
    return FileOps::copy_range(from, to, size);
  }
};

TEST_F(BackupRun, ACloneThatIsNotSupportedFallsBackToAPlainCopy) {
  std::string big(300'000, 'x');
  // Every seventh byte becomes a letter that depends on its position (a, h, o and so on), so a
  // block copied to the wrong place or twice would show in the comparison.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  const stdfs::path source = dir_.write("project/take.bin", big);
  ::chmod(source.c_str(), 0640);
  // Each of these error numbers must be taken as "cannot clone here" and lead on to the plain
  // copy.
  for (int e : {EOPNOTSUPP, EINVAL, EXDEV}) {
    for (bool range_works : {true, false}) {
      SCOPED_TRACE(std::to_string(e) + (range_works ? " with copy_file_range" : " read/write"));
      // Without this the copy from the previous round would count as unchanged, and no clone would
      // be tried.
      stdfs::remove_all(folder());
      CloneOps ops;
      ops.clone_answer = std::error_code(e, std::generic_category());
      if (!range_works) ops.range_answer = std::make_error_code(std::errc::cross_device_link);
      // Installed after `ops` is declared, so it is destroyed first and the operations outlive
      // their use.
      fs::ScopedFileOps installed(ops);
      backup::RunOutcome outcome = run();
      EXPECT_EQ(outcome.failed, 0u);
      EXPECT_EQ(ops.clones, 1);
      // Copying a range may take several calls for one file, so only a lower bound holds. With
      // `range_answer` set the call is still attempted once before reading and writing take over.
      EXPECT_GE(ops.ranges, 1);
      EXPECT_EQ(TempDir::read(folder() / "take.bin"), big);
      // The mask removes the file type and leaves the permission bits, which must match the mode
      // set on the source.
      EXPECT_EQ(status_of(folder() / "take.bin").st_mode & 07777, 0640u);
      // Comparing the nanoseconds catches a copy whose time was kept only to the second.
      EXPECT_EQ(status_of(folder() / "take.bin").st_mtim.tv_nsec,
                status_of(source).st_mtim.tv_nsec);
    }
  }
}

TEST_F(BackupRun, AnyOtherCloneFailureFailsTheFileAndRemovesItsPart) {
  dir_.write("project/a.txt", "alpha");
  dir_.write("project/b.txt", "beta");
  CloneOps ops;
  ops.clone_answer = std::make_error_code(std::errc::io_error);
  {
    fs::ScopedFileOps installed(ops);
    backup::RunOutcome outcome = run();
    EXPECT_FALSE(outcome.whole_failed);
    // Each file fails by itself and the run carries on to the next, so both are counted while the
    // run as a whole is not failed.
    EXPECT_EQ(outcome.failed, 2u);
  }
  // An input or output error says nothing about support for cloning, so the plain copy must not be
  // tried after it.
  EXPECT_EQ(ops.ranges, 0);
  // Only the marker may remain: neither a part file nor an incomplete copy under its final name.
  for (const auto& entry : stdfs::directory_iterator(folder())) {
    EXPECT_EQ(entry.path().filename(), backup::kMarkerName) << "left behind: " << entry.path();
  }
}

// Only by hand: STORLOOM_TEST_REFLINK_DIR names a folder on a volume that clones (btrfs, XFS).
TEST(BackupClone, ARealCloneWhereTheVolumeAllowsIt) {
  const char* place = std::getenv("STORLOOM_TEST_REFLINK_DIR");
  if (place == nullptr || *place == '\0') GTEST_SKIP() << "STORLOOM_TEST_REFLINK_DIR not set";
  const stdfs::path base = stdfs::path(place) / "storloom-reflink-test";
  // Clears what an earlier run left if it ended before its own cleanup. Only this subfolder is
  // removed, not the folder the variable names.
  stdfs::remove_all(base);
  stdfs::create_directories(base / "project");
  {
    std::FILE* file = std::fopen((base / "project/a.bin").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("cloned bytes", file);
    std::fclose(file);
  }
  // With no answers set, the clone reaches the real operation and is only counted.
  CloneOps ops;
  {
    fs::ScopedFileOps installed(ops);
    backup::RunOutcome outcome =
        backup::copy_project(base / "project", base / "backup", kKey, at_seconds(0));
    EXPECT_EQ(outcome.failed, 0u);
  }
  EXPECT_EQ(ops.clones, 1);
  // The contents would be right after a plain copy as well; the absence of range calls is what
  // shows that the clone itself worked.
  EXPECT_EQ(ops.ranges, 0);
  EXPECT_EQ(TempDir::read(base / "backup/a.bin"), "cloned bytes");
  stdfs::remove_all(base);
}

}  // namespace
}  // namespace storloom::backup
