#include "paths/scene_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fs/canonical_json.h"
#include "fs/file_ops.h"
#include "save_fixture.h"
#include "support/file_fakes.h"
#include "support/temp_dir.h"
#include "support/test_sizes.h"

namespace storloom::fs {
namespace {

namespace stdfs = std::filesystem;
using json::Value;
using testing::CoarseClockOps;
using testing::TempDir;

std::string token(const stdfs::path& path) {
  auto revision = revision_of(path);
  EXPECT_TRUE(revision.has_value());
  return revision.value_or("");
}

// Every entry below a folder with its bytes (links as "-> target", folders as "/").
std::map<std::string, std::string> snapshot(const stdfs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    std::string key = entry.path().lexically_relative(folder).string();
    if (entry.is_symlink()) {
      entries[key] = "-> " + stdfs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[key] = "/";
    } else {
      entries[key] = TempDir::read(entry.path());
    }
  }
  return entries;
}

const std::vector<Value> kUnits = {{{"graph", "harbor"}, {"kind", "graph-loose"}}};

class SceneFolderTest : public ::testing::Test {
 protected:
  // A scene with its loose file, two sequences written out of order, and things a scene read
  // passes over: a text file, a subfolder holding JSON, and a link to a JSON file.
  void SetUp() override {
    dir_.write("graphs/harbor/seq-b.json", "{\"cards\": 2}");
    dir_.write("graphs/harbor/loose.json", "{\"title\": \"Harbor\"}");
    dir_.write("graphs/harbor/seq-a.json", "[1]");
    dir_.write("graphs/harbor/notes.txt", "keep me?");
    dir_.write("graphs/harbor/drafts/old.json", "{}");
    dir_.write("elsewhere.json", "{}");
    stdfs::create_symlink(dir_.path() / "elsewhere.json", folder() / "linked.json");
  }

  stdfs::path folder() const { return dir_.path() / "graphs/harbor"; }
  const stdfs::path& root() const { return dir_.path(); }

  TempDir dir_;
};

TEST_F(SceneFolderTest, ReadsJsonFilesByNameWithTheFolderRevision) {
  auto scene = paths::read_scene_folder(root(), "graphs/harbor");
  ASSERT_TRUE(scene.has_value()) << scene.error().to_text();
  EXPECT_EQ(scene->files,
            (std::vector<paths::DirFile>{{"graphs/harbor/loose.json", {{"title", "Harbor"}}},
                                         {"graphs/harbor/seq-a.json", Value::array({1})},
                                         {"graphs/harbor/seq-b.json", {{"cards", 2}}}}));
  EXPECT_EQ(scene->revision, "loose.json=" + token(folder() / "loose.json") +
                                 ",seq-a.json=" + token(folder() / "seq-a.json") +
                                 ",seq-b.json=" + token(folder() / "seq-b.json"));
}

TEST_F(SceneFolderTest, ReadFailures) {
  dir_.write("graphs/broken/loose.json", "{}");
  dir_.write("graphs/broken/seq-x.json", "{\"a\": 1, \"a\": 2}");
  dir_.write("graphs/plain.json", "{}");
  struct Case {
    const char* folder;
    const char* reason;
  };
  for (const Case& c :
       {Case{"graphs/missing", "not-found"}, Case{"graphs/broken", "invalid"},
        Case{"../outside", "permission-denied"}, Case{"graphs/plain.json", "internal"}}) {
    auto scene = paths::read_scene_folder(root(), c.folder);
    ASSERT_FALSE(scene.has_value()) << c.folder;
    EXPECT_EQ(kind_text(scene.error().kind()), c.reason) << c.folder;
  }
  auto missing = paths::read_scene_folder(root(), "graphs/missing");
  EXPECT_EQ(missing.error().detail("subject"),
            (Value{{"description", "graphs/missing"}, {"kind", "other"}}));
}

TEST_F(SceneFolderTest, AFolderWithoutJsonFilesHasTheEmptyRevision) {
  dir_.write("graphs/empty/readme.txt", "x");
  auto scene = paths::read_scene_folder(root(), "graphs/empty");
  ASSERT_TRUE(scene.has_value());
  EXPECT_TRUE(scene->files.empty());
  EXPECT_EQ(scene->revision, "");
}

TEST_F(SceneFolderTest, WriteReplacesTheFilesAndSweepsOnlyRegularFiles) {
  const std::vector<paths::DirFile> files = {{"graphs/harbor/seq-c.json", {{"cards", 3}}},
                                             {"graphs/harbor/loose.json", {{"title", "Harbour"}}}};
  auto receipt = paths::write_scene_folder(root(), "graphs/harbor", files, std::nullopt, kUnits);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().to_text();
  EXPECT_EQ(receipt->receipt.units, kUnits);
  EXPECT_EQ(receipt->tokens, (std::map<std::string, std::string, std::less<>>{
                                 {"graphs/harbor/loose.json", token(folder() / "loose.json")},
                                 {"graphs/harbor/seq-c.json", token(folder() / "seq-c.json")}}));

  auto entries = snapshot(folder());
  EXPECT_EQ(entries, (std::map<std::string, std::string>{
                         {"drafts", "/"},
                         {"drafts/old.json", "{}"},
                         {"linked.json", "-> " + (root() / "elsewhere.json").string()},
                         {"loose.json", to_pretty_json({{"title", "Harbour"}})},
                         {"seq-c.json", to_pretty_json({{"cards", 3}})}}));
  auto scene = paths::read_scene_folder(root(), "graphs/harbor");
  ASSERT_TRUE(scene.has_value());
  EXPECT_EQ(scene->revision, receipt->receipt.revision);
}

TEST_F(SceneFolderTest, AFileNamedTwiceCountsOnceInTheRevision) {
  const std::vector<paths::DirFile> files = {{"graphs/harbor/loose.json", {{"title", "one"}}},
                                             {"graphs/harbor/loose.json", {{"title", "two"}}}};
  auto receipt = paths::write_scene_folder(root(), "graphs/harbor", files, std::nullopt, kUnits);
  ASSERT_TRUE(receipt.has_value());
  auto scene = paths::read_scene_folder(root(), "graphs/harbor");
  ASSERT_TRUE(scene.has_value());
  EXPECT_EQ(receipt->receipt.revision, scene->revision);
  EXPECT_EQ(receipt->tokens, (std::map<std::string, std::string, std::less<>>{
                                 {"graphs/harbor/loose.json", token(folder() / "loose.json")}}));
  EXPECT_EQ(scene->files,
            (std::vector<paths::DirFile>{{"graphs/harbor/loose.json", {{"title", "two"}}}}));
}

TEST_F(SceneFolderTest, AStaleRevisionChangesNothing) {
  auto before = snapshot(folder());
  auto current = paths::read_scene_folder(root(), "graphs/harbor");
  ASSERT_TRUE(current.has_value());
  const std::string stale = "loose.json=1:1";
  auto receipt = paths::write_scene_folder(
      root(), "graphs/harbor", {{"graphs/harbor/seq-z.json", Value::object()}}, stale, kUnits);
  ASSERT_FALSE(receipt.has_value());
  EXPECT_EQ(receipt.error().to_value(), conflict(stale, current->revision).to_value());
  EXPECT_EQ(snapshot(folder()), before);
}

TEST_F(SceneFolderTest, AnExpectedRevisionForAFolderNotYetThereWrites) {
  auto receipt = paths::write_scene_folder(root(), "graphs/new-scene",
                                           {{"graphs/new-scene/loose.json", Value::object()}},
                                           std::string("loose.json=9:9"), kUnits);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->receipt.revision,
            "loose.json=" + token(root() / "graphs/new-scene/loose.json"));
}

TEST_F(SceneFolderTest, EqualSizedRewritesNeverBringAnOldRevisionBack) {
  CoarseClockOps ops;
  ScopedFileOps installed(ops);
  auto first = paths::write_scene_folder(root(), "graphs/harbor",
                                         {{"graphs/harbor/loose.json", {{"title", "AAAA"}}}},
                                         std::nullopt, kUnits);
  ASSERT_TRUE(first.has_value());
  std::string held = first->receipt.revision;
  for (const char* title : {"BBBB", "CCCC", "DDDD"}) {
    auto next = paths::write_scene_folder(
        root(), "graphs/harbor", {{"graphs/harbor/loose.json", {{"title", title}}}}, held, kUnits);
    ASSERT_TRUE(next.has_value()) << title;
    EXPECT_NE(next->receipt.revision, held);
    auto stale = paths::write_scene_folder(
        root(), "graphs/harbor", {{"graphs/harbor/loose.json", {{"title", "lost"}}}}, held, kUnits);
    ASSERT_FALSE(stale.has_value()) << title;
    EXPECT_EQ(stale.error().kind(), ErrorKind::kConflict);
    held = next->receipt.revision;
  }
}

// Refuses to create the second file a write asks for (the writers below a project root create
// their temporaries through open_beneath).
class SecondCreateFails : public FileOps {
 public:
  std::expected<int, std::error_code> create_exclusive(const stdfs::path& path,
                                                       mode_t mode) override {
    if (++creates_ == 2) return std::unexpected(std::make_error_code(std::errc::io_error));
    return FileOps::create_exclusive(path, mode);
  }
  std::expected<int, std::error_code> open_beneath(int dir, const stdfs::path& relative, int flags,
                                                   mode_t mode) override {
    if ((flags & O_CREAT) != 0 && ++creates_ == 2) {
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    return FileOps::open_beneath(dir, relative, flags, mode);
  }

 private:
  int creates_ = 0;
};

TEST_F(SceneFolderTest, AFailedWriteKeepsWhatWasWrittenAndRemovesNothing) {
  SecondCreateFails ops;
  ScopedFileOps installed(ops);
  auto receipt = paths::write_scene_folder(root(), "graphs/harbor",
                                           {{"graphs/harbor/loose.json", {{"title", "new"}}},
                                            {"graphs/harbor/seq-a.json", {{"never", true}}}},
                                           std::nullopt, kUnits);
  ASSERT_FALSE(receipt.has_value());
  EXPECT_EQ(receipt.error().kind(), ErrorKind::kInternal);
  auto entries = snapshot(folder());
  EXPECT_EQ(entries["loose.json"], to_pretty_json({{"title", "new"}}));
  EXPECT_EQ(entries["seq-a.json"], "[1]");
  EXPECT_EQ(entries["seq-b.json"], "{\"cards\": 2}");
  EXPECT_EQ(entries["notes.txt"], "keep me?");
}

// The scene folder swapped for a link once its last file is in place (at the writer's flush of
// the folder), to a folder outside the project or to another scene's: the sweep reaches the same
// place beneath the root again without following a link, so it refuses the link and removes
// nothing, where the link leads or where the folder went.
TEST_F(SceneFolderTest, AFolderSwappedForALinkAfterTheWritesSweepsNothing) {
  TempDir outside;
  outside.write("seq-a.json", "[\"theirs\"]");
  outside.write("other.json", "{}");
  dir_.write("graphs/other/seq-a.json", "[\"other\"]");
  for (const stdfs::path& target : {outside.path(), root() / "graphs/other"}) {
    SCOPED_TRACE(target);
    const auto target_before = snapshot(target);
    const stdfs::path aside = root() / "aside";
    testing::ScriptedOps ops;
    ops.fault = [&](testing::Call call, int fd) {
      struct stat status {};
      if (call == testing::Call::kFlush && !stdfs::exists(aside) && ::fstat(fd, &status) == 0 &&
          S_ISDIR(status.st_mode)) {
        stdfs::rename(folder(), aside);
        stdfs::create_directory_symlink(target, folder());
      }
      return std::error_code();
    };
    auto before = snapshot(folder());
    before["loose.json"] = to_pretty_json({{"title", "new"}});
    std::expected<paths::SceneWrite, CommandError> receipt;
    {
      ScopedFileOps installed(ops);
      receipt = paths::write_scene_folder(root(), "graphs/harbor",
                                          {{"graphs/harbor/loose.json", {{"title", "new"}}}},
                                          std::nullopt, kUnits);
    }
    ASSERT_TRUE(stdfs::is_symlink(folder()));
    ASSERT_FALSE(receipt.has_value());
    EXPECT_EQ(receipt.error(), CommandError::from_io(
                                   std::make_error_code(std::errc::too_many_symbolic_link_levels)));
    EXPECT_EQ(snapshot(target), target_before);
    EXPECT_EQ(snapshot(aside), before);
    // The folder put back for the next round.
    stdfs::remove(folder());
    stdfs::rename(aside, folder());
  }
}

// The real file system, except that right after a file named `name` is opened for reading (at
// most `times` times), `act` runs: another writer's save landing while a scene read is under way,
// after the reader listed the folder and opened that file, before it read the rest.
class ActAfterOpening : public FileOps {
 public:
  ActAfterOpening(std::string name, int times, std::function<void()> act)
      : name_(std::move(name)), times_(times), act_(std::move(act)) {}

  std::expected<int, std::error_code> open_read(const stdfs::path& path) override {
    auto opened = FileOps::open_read(path);
    if (!acting_ && acted_ < times_ && path.filename() == name_) {
      ++acted_;
      acting_ = true;
      act_();
      acting_ = false;
    }
    return opened;
  }

  int acted() const { return acted_; }

 private:
  std::string name_;
  int times_;
  std::function<void()> act_;
  int acted_ = 0;
  bool acting_ = false;
};

// The harbor scene read with `ops` installed.
std::expected<paths::SceneFolder, CommandError> read_with(FileOps& ops, const stdfs::path& root) {
  ScopedFileOps installed(ops);
  return paths::read_scene_folder(root, "graphs/harbor");
}

// Each file's value by its path, in the order given.
Value contents(const std::vector<paths::DirFile>& files) {
  Value object = Value::object();
  for (const paths::DirFile& file : files) object[file.relative] = file.value;
  return object;
}

// The harbor scene's three files as a save of a flow tool writes them: every file of the flow,
// the sequences first, the loose file last; the loose file's "added" lists its cards.
std::vector<paths::DirFile> flow_files(const Value& added) {
  return {{"graphs/harbor/seq-a.json", Value::array({1})},
          {"graphs/harbor/seq-b.json", {{"cards", 2}}},
          {"graphs/harbor/loose.json", {{"added", added}}}};
}

// What a flow tool does with a read: adds a card to the loose file and saves the flow against
// the revision read.
std::expected<paths::SceneWrite, CommandError> save_on(const stdfs::path& root,
                                                       const paths::SceneFolder& read,
                                                       const char* card) {
  std::vector<paths::DirFile> files = read.files;
  for (paths::DirFile& file : files) {
    if (file.relative == "graphs/harbor/loose.json") file.value["added"].push_back(card);
  }
  return paths::write_scene_folder(root, "graphs/harbor", files, read.revision, kUnits);
}

TEST_F(SceneFolderTest, ASaveLandingDuringAReadNeverLendsItsRevisionToOlderContent) {
  // Six agents adding a card at once: one's save renames a new loose file in after another
  // reader opened the old one. A revision made from the paths' tokens after the read would be
  // the new folder's, and a save against it would drop the card the first save added.
  std::optional<SaveReceipt> landed;
  ActAfterOpening ops("loose.json", 1, [&] {
    auto receipt = paths::write_scene_folder(
        root(), "graphs/harbor", flow_files(Value::array({"theirs"})), std::nullopt, kUnits);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().to_text();
    landed = receipt->receipt;
  });
  auto read = read_with(ops, root());
  ASSERT_EQ(ops.acted(), 1);
  ASSERT_TRUE(landed.has_value());
  ASSERT_TRUE(read.has_value()) << read.error().to_text();
  // Read again, it answers the folder as the other save left it, with that save's revision.
  EXPECT_EQ(contents(read->files), contents(flow_files(Value::array({"theirs"}))));
  EXPECT_EQ(read->revision, landed->revision);
  auto mine = save_on(root(), *read, "mine");
  ASSERT_TRUE(mine.has_value()) << mine.error().to_text();
  EXPECT_EQ(contents(paths::read_scene_folder(root(), "graphs/harbor")->files),
            contents(flow_files(Value::array({"theirs", "mine"}))));
}

TEST_F(SceneFolderTest, AFolderThatKeepsChangingAnswersARevisionNoSaveMatches) {
  // Every pass meets a save landing after it opened the loose file: the read gives up after a
  // bounded number of passes, and a save against what it answers is a conflict and writes
  // nothing, so the last card added stays.
  int saves = 0;
  ActAfterOpening ops("loose.json", 100, [&] {
    const std::string card = "theirs-" + std::to_string(++saves);
    auto receipt = paths::write_scene_folder(
        root(), "graphs/harbor", flow_files(Value::array({card})), std::nullopt, kUnits);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().to_text();
  });
  auto read = read_with(ops, root());
  ASSERT_TRUE(read.has_value()) << read.error().to_text();
  EXPECT_EQ(ops.acted(), paths::kSceneReadPasses);
  auto before = snapshot(folder());
  auto mine = save_on(root(), *read, "mine");
  ASSERT_FALSE(mine.has_value());
  EXPECT_EQ(mine.error().kind(), ErrorKind::kConflict);
  EXPECT_EQ(snapshot(folder()), before);
}

TEST_F(SceneFolderTest, AFileSweptAwayDuringAReadIsLeftOut) {
  // A save that emptied a sequence sweeps its file away after the reader listed the folder: the
  // read answers the folder as that save left it rather than "not-found", which the window
  // would take for a flow kept in one file.
  const std::vector<paths::DirFile> theirs = {{"graphs/harbor/seq-a.json", Value::array({1})},
                                              {"graphs/harbor/loose.json", {{"title", "Harbor"}}}};
  std::optional<SaveReceipt> landed;
  ActAfterOpening ops("loose.json", 1, [&] {
    auto receipt = paths::write_scene_folder(root(), "graphs/harbor", theirs, std::nullopt, kUnits);
    ASSERT_TRUE(receipt.has_value()) << receipt.error().to_text();
    landed = receipt->receipt;
  });
  auto read = read_with(ops, root());
  ASSERT_TRUE(read.has_value()) << read.error().to_text();
  ASSERT_TRUE(landed.has_value());
  EXPECT_EQ(contents(read->files), contents(theirs));
  EXPECT_EQ(read->revision, landed->revision);
}

TEST_F(SceneFolderTest, ReadsThatSavesOverlapNeverFailAndHoldWhatTheirRevisionNames) {
  // Agents' calls at once on the real file system: saves land one after another (as under the
  // write lock) while a reader reads the folder over and over. No read fails (a temporary of the
  // atomic writer listed, then renamed away, is not a missing folder), and a read answering the
  // revision of some save holds exactly what that save wrote.
  const std::size_t rounds = testing::count_from_env("STORLOOM_SCENE_RACE_ROUNDS", 50);
  std::mutex mutex;
  std::map<std::string, std::size_t> saved;  // the receipt's revision, the round that wrote it
  std::vector<std::string> failed;
  std::atomic<bool> done = false;
  std::thread saver([&] {
    for (std::size_t round = 0; round < rounds; ++round) {
      auto receipt = paths::write_scene_folder(
          root(), "graphs/harbor", flow_files(Value::array({round})), std::nullopt, kUnits);
      std::lock_guard lock(mutex);
      if (receipt) {
        saved[receipt->receipt.revision] = round;
      } else {
        failed.push_back("save: " + receipt.error().to_text());
      }
    }
    done = true;
  });
  std::vector<std::pair<std::string, Value>> reads;
  while (!done) {
    auto read = paths::read_scene_folder(root(), "graphs/harbor");
    if (read) {
      reads.emplace_back(read->revision, contents(read->files));
    } else {
      std::lock_guard lock(mutex);
      failed.push_back("read: " + read.error().to_text());
    }
  }
  saver.join();
  EXPECT_EQ(failed, std::vector<std::string>{});
  std::size_t wrong = 0;
  for (const auto& [revision, files] : reads) {
    auto found = saved.find(revision);
    if (found == saved.end()) continue;
    if (files != contents(flow_files(Value::array({found->second})))) ++wrong;
  }
  EXPECT_EQ(wrong, 0u) << "of " << reads.size() << " reads";
}

TEST_F(SceneFolderTest, FolderRevisionSortsWholePathsAndKeepsRepeats) {
  dir_.write("graphs/other/loose.json", "{}");
  auto revision = paths::folder_revision(
      root(), {"graphs/other/loose.json", "graphs/harbor/seq-a.json", "graphs/harbor/seq-a.json"});
  ASSERT_TRUE(revision.has_value());
  const std::string a = "seq-a.json=" + token(folder() / "seq-a.json");
  EXPECT_EQ(*revision, a + "," + a + ",loose.json=" + token(root() / "graphs/other/loose.json"));

  auto gone = paths::folder_revision(root(), {"graphs/harbor/gone.json"});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), ErrorKind::kInternal);
}

}  // namespace
}  // namespace storloom::fs
