#include "fs/scene_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fs/canonical_json.h"
#include "fs/file_ops.h"
#include "save_fixture.h"
#include "support/temp_dir.h"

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
  auto scene = read_scene_folder(root(), "graphs/harbor");
  ASSERT_TRUE(scene.has_value()) << scene.error().to_text();
  EXPECT_EQ(scene->files, (std::vector<DirFile>{{"graphs/harbor/loose.json", {{"title", "Harbor"}}},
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
    auto scene = read_scene_folder(root(), c.folder);
    ASSERT_FALSE(scene.has_value()) << c.folder;
    EXPECT_EQ(kind_text(scene.error().kind()), c.reason) << c.folder;
  }
  auto missing = read_scene_folder(root(), "graphs/missing");
  EXPECT_EQ(missing.error().detail("subject"),
            (Value{{"description", "graphs/missing"}, {"kind", "other"}}));
}

TEST_F(SceneFolderTest, AFolderWithoutJsonFilesHasTheEmptyRevision) {
  dir_.write("graphs/empty/readme.txt", "x");
  auto scene = read_scene_folder(root(), "graphs/empty");
  ASSERT_TRUE(scene.has_value());
  EXPECT_TRUE(scene->files.empty());
  EXPECT_EQ(scene->revision, "");
}

TEST_F(SceneFolderTest, WriteReplacesTheFilesAndSweepsOnlyRegularFiles) {
  const std::vector<DirFile> files = {{"graphs/harbor/seq-c.json", {{"cards", 3}}},
                                      {"graphs/harbor/loose.json", {{"title", "Harbour"}}}};
  auto receipt = write_scene_folder(root(), "graphs/harbor", files, std::nullopt, kUnits);
  ASSERT_TRUE(receipt.has_value()) << receipt.error().to_text();
  EXPECT_EQ(receipt->units, kUnits);

  auto entries = snapshot(folder());
  EXPECT_EQ(entries, (std::map<std::string, std::string>{
                         {"drafts", "/"},
                         {"drafts/old.json", "{}"},
                         {"linked.json", "-> " + (root() / "elsewhere.json").string()},
                         {"loose.json", to_pretty_json({{"title", "Harbour"}})},
                         {"seq-c.json", to_pretty_json({{"cards", 3}})}}));
  auto scene = read_scene_folder(root(), "graphs/harbor");
  ASSERT_TRUE(scene.has_value());
  EXPECT_EQ(scene->revision, receipt->revision);
}

TEST_F(SceneFolderTest, AFileNamedTwiceCountsOnceInTheRevision) {
  const std::vector<DirFile> files = {{"graphs/harbor/loose.json", {{"title", "one"}}},
                                      {"graphs/harbor/loose.json", {{"title", "two"}}}};
  auto receipt = write_scene_folder(root(), "graphs/harbor", files, std::nullopt, kUnits);
  ASSERT_TRUE(receipt.has_value());
  auto scene = read_scene_folder(root(), "graphs/harbor");
  ASSERT_TRUE(scene.has_value());
  EXPECT_EQ(receipt->revision, scene->revision);
  EXPECT_EQ(scene->files, (std::vector<DirFile>{{"graphs/harbor/loose.json", {{"title", "two"}}}}));
}

TEST_F(SceneFolderTest, AStaleRevisionChangesNothing) {
  auto before = snapshot(folder());
  auto current = read_scene_folder(root(), "graphs/harbor");
  ASSERT_TRUE(current.has_value());
  const std::string stale = "loose.json=1:1";
  auto receipt = write_scene_folder(root(), "graphs/harbor",
                                    {{"graphs/harbor/seq-z.json", Value::object()}}, stale, kUnits);
  ASSERT_FALSE(receipt.has_value());
  EXPECT_EQ(receipt.error().to_value(), conflict(stale, current->revision).to_value());
  EXPECT_EQ(snapshot(folder()), before);
}

TEST_F(SceneFolderTest, AnExpectedRevisionForAFolderNotYetThereWrites) {
  auto receipt = write_scene_folder(root(), "graphs/new-scene",
                                    {{"graphs/new-scene/loose.json", Value::object()}},
                                    std::string("loose.json=9:9"), kUnits);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->revision, "loose.json=" + token(root() / "graphs/new-scene/loose.json"));
}

TEST_F(SceneFolderTest, EqualSizedRewritesNeverBringAnOldRevisionBack) {
  CoarseClockOps ops;
  ScopedFileOps installed(ops);
  auto first =
      write_scene_folder(root(), "graphs/harbor",
                         {{"graphs/harbor/loose.json", {{"title", "AAAA"}}}}, std::nullopt, kUnits);
  ASSERT_TRUE(first.has_value());
  std::string held = first->revision;
  for (const char* title : {"BBBB", "CCCC", "DDDD"}) {
    auto next = write_scene_folder(
        root(), "graphs/harbor", {{"graphs/harbor/loose.json", {{"title", title}}}}, held, kUnits);
    ASSERT_TRUE(next.has_value()) << title;
    EXPECT_NE(next->revision, held);
    auto stale = write_scene_folder(
        root(), "graphs/harbor", {{"graphs/harbor/loose.json", {{"title", "lost"}}}}, held, kUnits);
    ASSERT_FALSE(stale.has_value()) << title;
    EXPECT_EQ(stale.error().kind(), ErrorKind::kConflict);
    held = next->revision;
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
  auto receipt = write_scene_folder(root(), "graphs/harbor",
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

TEST_F(SceneFolderTest, FolderRevisionSortsWholePathsAndKeepsRepeats) {
  dir_.write("graphs/other/loose.json", "{}");
  auto revision = folder_revision(
      root(), {"graphs/other/loose.json", "graphs/harbor/seq-a.json", "graphs/harbor/seq-a.json"});
  ASSERT_TRUE(revision.has_value());
  const std::string a = "seq-a.json=" + token(folder() / "seq-a.json");
  EXPECT_EQ(*revision, a + "," + a + ",loose.json=" + token(root() / "graphs/other/loose.json"));

  auto gone = folder_revision(root(), {"graphs/harbor/gone.json"});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), ErrorKind::kInternal);
}

}  // namespace
}  // namespace storloom::fs
