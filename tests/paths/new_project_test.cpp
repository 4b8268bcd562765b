/*
 * Follows a project from a typed name to a folder on disk: making the folder name, finding a free
 * one, writing the manifest, then choosing an existing project and recognising the practice
 * project. The name tests call the path functions directly, while the ProjectPicking tests mostly
 * run whole commands through an App. There a test queues the picker's answer before the command
 * runs, then checks the returned value, the recorded requests and the temporary folders.
 */
#include "paths/new_project.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/project.h"
#include "fs/canonical_json.h"
#include "fs/empty_folder.h"
#include "fs/file_ops.h"
#include "platform/scripted_dialogs.h"
#include "support/temp_dir.h"

namespace storloom {
namespace {

using json::Value;
using testing::TempDir;
namespace stdfs = std::filesystem;

TEST(NewProjectNames, FolderNameRules) {
  const std::string long_e = [] {
    std::string s;
    // Two bytes each, so 85 of them make 170 bytes. The last case expects 160 bytes, which is 80
    // characters: the limit counts characters, and the cut falls between two of them.
    for (int i = 0; i < 85; ++i) s += "\xC3\xA9";  // é
    return s;
  }();
  struct Case {
    std::string name;
    std::string folder;
  };
  // Each forbidden or control character becomes one space and runs are not joined, so "My: story?"
  // keeps two spaces inside and loses the last. Device names are judged by the part before the
  // first dot, in either case, and get a suffix. The length cut comes before the final trim: 78
  // letters and ". bcd" are cut to 80 characters, ending in a dot and a space, and these are
  // trimmed to leave 78.
  const std::vector<Case> cases = {
      {"  Ada  ", "Ada"},
      {"My: story?", "My  story"},
      {"a/b\\c*d\"e<f>g|h", "a b c d e f g h"},
      {"tab\there\x7f"
       "end",
       "tab here end"},
      {"next\xC2\x85line", "next line"},  // U+0085 is a control character
      {".hidden", "hidden"},
      {". x", " x"},
      {"...", "StorLoom project"},
      {"/:*?", "StorLoom project"},
      {"\xE2\x80\x83", "StorLoom project"},  // an em space only
      {"", "StorLoom project"},
      {"aux", "aux project"},
      {"Aux.notes", "Aux.notes project"},
      {"com1 ", "com1 project"},
      {"lpt9 .x", "lpt9 .x project"},
      {"con.txt", "con.txt project"},
      {"COM10", "COM10"},
      {"console", "console"},
      {"story. . .", "story"},
      {std::string(78, 'a') + ". bcd", std::string(78, 'a')},
      {std::string(90, 'b'), std::string(80, 'b')},
      {long_e, long_e.substr(0, 160)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paths::folder_name_for_project(c.name), c.folder);
  }
}

TEST(NewProjectNames, UniqueChildCountsUpFromTwo) {
  TempDir parent;
  EXPECT_EQ(paths::unique_child(parent.path(), "Ada"), parent.path() / "Ada");
  stdfs::create_directory(parent.path() / "Ada");
  EXPECT_EQ(paths::unique_child(parent.path(), "Ada"), parent.path() / "Ada 2");
  parent.write("Ada 2", "a file counts as taken too");
  EXPECT_EQ(paths::unique_child(parent.path(), "Ada"), parent.path() / "Ada 3");
}

TEST(NewProjectNames, EmptyFolderIgnoresDotNames) {
  TempDir dir;
  stdfs::create_directory(dir.path() / "p");
  // The result can also hold an error, so comparing with true demands both a successful read and
  // the answer yes.
  EXPECT_EQ(fs::is_empty_folder(dir.path() / "p"), true);
  dir.write("p/.DS_Store", "x");
  stdfs::create_directory(dir.path() / "p/.git");
  EXPECT_EQ(fs::is_empty_folder(dir.path() / "p"), true);
  dir.write("p/notes.txt", "x");
  EXPECT_EQ(fs::is_empty_folder(dir.path() / "p"), false);
  // A missing folder gives an error rather than counting as empty, so a caller can tell the two
  // apart.
  auto missing = fs::is_empty_folder(dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::kInternal);
}

class ProjectPicking : public ::testing::Test {
 protected:
  ProjectPicking()
      : dialogs_(std::make_shared<platform::ScriptedDialogs>()),
        app_(framework::AppFolders::under(home_.path()), dialogs_) {}

  // Members are built in this order and app_ is made from home_ and dialogs_, so it must stay
  // last. It is also destroyed first, before the temporary folders.
  TempDir home_;
  TempDir place_;
  std::shared_ptr<platform::ScriptedDialogs> dialogs_;
  framework::App app_;
};

TEST_F(ProjectPicking, NewProjectWritesTheManifestAsReceivedIntoAFolderOfItsOwn) {
  // The spaces around the name are trimmed for the folder and the dialog title but must survive in
  // the written file, as must the extra field.
  Value manifest{{"name", "  Ada  "}, {"id", "p-1"}, {"extra", Value{{"z", 1}, {"a", 2}}}};
  dialogs_->add_folder_answer(place_.path());
  auto answer = commands::new_project(app_, manifest);
  ASSERT_TRUE(answer.has_value()) << answer.error().to_text();
  EXPECT_EQ(*answer, (Value{{"path", (place_.path() / "Ada").string()}}));
  EXPECT_EQ(TempDir::read(place_.path() / "Ada/project.storloom.json"),
            fs::to_pretty_json(manifest));
  ASSERT_EQ(dialogs_->folder_requests().size(), 1u);
  EXPECT_EQ(dialogs_->folder_requests()[0].title, "Choose where to save Ada");
}

TEST_F(ProjectPicking, NewProjectMovesOnPastWhateverIsAlreadyThere) {
  stdfs::create_directory(place_.path() / "Ada");
  place_.write("Ada/keep.txt", "somebody else's");
  // A dangling link looks free to a status read but cannot be made a folder.
  stdfs::create_symlink(place_.path() / "nowhere", place_.path() / "Ada 2");

  // Ada is a folder and Ada 2 a link, so the command has to get past two taken names before Ada 3
  // works, leaving both as they were.
  dialogs_->add_folder_answer(place_.path());
  auto answer = commands::new_project(app_, Value{{"name", "Ada"}});
  ASSERT_TRUE(answer.has_value()) << answer.error().to_text();
  EXPECT_EQ((*answer)["path"], (place_.path() / "Ada 3").string());
  EXPECT_EQ(TempDir::read(place_.path() / "Ada/keep.txt"), "somebody else's");
  EXPECT_TRUE(stdfs::is_symlink(place_.path() / "Ada 2"));
}

TEST_F(ProjectPicking, NewProjectRefusalsAndCancel) {
  // Not an object, no name, a name of the wrong type and a blank name all get the same answer.
  for (const Value& manifest :
       {Value("Ada"), Value::object(), Value{{"name", 7}}, Value{{"name", " \t "}}}) {
    auto refused = commands::new_project(app_, manifest);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_value(), (Value{{"reason", "invalid"},
                                                 {"message", "Give the project a name first."},
                                                 {"issues", Value::array()}}));
  }
  // The name is checked before the picker opens, so the user is not asked for a place in vain.
  EXPECT_TRUE(dialogs_->folder_requests().empty());

  // No folder means the picker was cancelled: that is a success with a null value, and nothing is
  // created.
  dialogs_->add_folder_answer(std::nullopt);
  auto cancelled = commands::new_project(app_, Value{{"name", "Ada"}});
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_TRUE(stdfs::is_empty(place_.path()));
}

// Fails every exclusive creation, which is how the atomic writer starts.
class FailingCreate : public fs::FileOps {
 public:
  std::expected<int, std::error_code> create_exclusive(const stdfs::path&, mode_t) override {
    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  }
};

TEST_F(ProjectPicking, AFailedManifestWriteRemovesOnlyTheFolderItMade) {
  // With Ada taken the command makes Ada 2, and it is this folder that must go when the manifest
  // cannot be written.
  stdfs::create_directory(place_.path() / "Ada");
  place_.write("Ada/keep.txt", "somebody else's");
  dialogs_->add_folder_answer(place_.path());
  FailingCreate failing;
  // Declared outside the block so that the answer can be checked after the replaced file
  // operations have gone out of scope.
  std::expected<Value, CommandError> answer;
  {
    fs::ScopedFileOps scoped(failing);
    answer = commands::new_project(app_, Value{{"name", "Ada"}});
  }
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind(), ErrorKind::kInternal);
  EXPECT_FALSE(stdfs::exists(place_.path() / "Ada 2"));
  EXPECT_EQ(TempDir::read(place_.path() / "Ada/keep.txt"), "somebody else's");
}

TEST_F(ProjectPicking, ChooseProjectNeedsARegularManifest) {
  place_.write("real/project.storloom.json", "{}");
  stdfs::create_directory_symlink(place_.path() / "real", place_.path() / "via-link");
  stdfs::create_directories(place_.path() / "manifest-folder/project.storloom.json");
  stdfs::create_directory(place_.path() / "bare");

  // A link to a project folder is accepted, since the manifest inside it is a regular file.
  dialogs_->add_folder_answer(place_.path() / "via-link");
  auto chosen = commands::choose_project(app_);
  ASSERT_TRUE(chosen.has_value());
  // The path exactly as the picker gave it, not made canonical.
  EXPECT_EQ(*chosen, (Value{{"path", (place_.path() / "via-link").string()}}));
  EXPECT_EQ(dialogs_->folder_requests().at(0).title, "");

  for (const char* folder : {"manifest-folder", "bare", "missing"}) {
    SCOPED_TRACE(folder);
    dialogs_->add_folder_answer(place_.path() / folder);
    auto refused = commands::choose_project(app_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::kInvalid);
    EXPECT_EQ(refused.error().message(),
              "That folder is not a StorLoom project: there is no project.storloom.json in it. "
              "Choose a project folder, or start a new project.");
  }

  dialogs_->add_folder_answer(std::nullopt);
  auto cancelled = commands::choose_project(app_);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->is_null());
}

TEST_F(ProjectPicking, PracticeProjectIsRecognisedByCanonicalPathOrAsAPathText) {
  const stdfs::path practice = home_.path() / "data/Practice project";
  EXPECT_EQ(paths::practice_project_dir(app_.folders().data), practice);
  // Not there yet: compared as path texts.
  EXPECT_TRUE(paths::is_practice_project(app_.folders().data, practice.string()));
  EXPECT_TRUE(paths::is_practice_project(app_.folders().data, practice.string() + "/"));
  EXPECT_TRUE(paths::is_practice_project(app_.folders().data,
                                         (home_.path() / "data//./Practice project").string()));
  EXPECT_FALSE(paths::is_practice_project(app_.folders().data, ""));
  EXPECT_FALSE(paths::is_practice_project(app_.folders().data, (home_.path() / "data").string()));

  // Once the folder exists a link to it counts too, which text alone could not tell because the
  // two paths are spelled differently.
  stdfs::create_directories(practice);
  stdfs::create_directory_symlink(practice, place_.path() / "alias");
  EXPECT_TRUE(paths::is_practice_project(app_.folders().data, (place_.path() / "alias").string()));

  // Without a data folder there is no practice project: the question is answered no, and asking
  // for its place gives an error.
  framework::App homeless(framework::AppFolders{}, dialogs_);
  EXPECT_FALSE(paths::is_practice_project(homeless.folders().data, practice.string()));
  auto missing = paths::practice_project_dir(homeless.folders().data);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().detail("subsystem"), "tutorial.practice");
}

}  // namespace
}  // namespace storloom
