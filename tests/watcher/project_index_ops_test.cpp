// The watcher on a real project index: what it hands over is read into the index's tables.
#include "watcher/project_index_ops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "index/open_index.h"
#include "index/reconcile.h"
#include "watcher/folder_watcher.h"
#include "watcher_fixture.h"

namespace storloom::watcher {
namespace {

namespace stdfs = std::filesystem;

class ProjectIndexOpsTest : public ::testing::Test {
 protected:
  ProjectIndexOpsTest()
      : app_(std::make_shared<framework::App>(framework::AppFolders::under(home_.path()),
                                              std::make_shared<platform::ScriptedDialogs>())) {}

  void write(const std::string& relative, const std::string& text) {
    project_.write(relative, text);
  }
  std::string entity(const std::string& id, const std::string& name) {
    return R"({"id":")" + id + R"(","template":"character","properties":{"name":")" + name +
           R"("}})";
  }
  // The index of the project as it is now, read in full.
  void read_project() {
    auto db = index::open_index(project_.path());
    ASSERT_TRUE(db.has_value());
    index_ = std::make_shared<index::ProjectIndex>(std::move(*db));
    ASSERT_TRUE(index::ingest::reconcile(*index_, project_.path()).has_value());
  }
  std::unique_ptr<FolderWatcher> watch() {
    WatcherOptions options;
    options.timing = {std::chrono::milliseconds(40), std::chrono::milliseconds(10)};
    auto started = FolderWatcher::start_for_project(
        {app_.get(), project_.path(), project_index_ops(index_, project_.path())}, options);
    EXPECT_TRUE(started.has_value());
    return started ? std::move(*started) : nullptr;
  }
  std::vector<std::string> names() {
    auto db = index_->lock();
    auto rows = (*db)->prepare("SELECT display_name FROM entities ORDER BY display_name");
    std::vector<std::string> names;
    while (rows->step().value_or(false)) names.push_back(rows->text(0));
    return names;
  }

  storloom::testing::TempDir home_;
  storloom::testing::TempDir project_;
  std::shared_ptr<framework::App> app_;
  std::shared_ptr<index::ProjectIndex> index_;
};

// Changes the watcher never heard of (its events were lost) are found by the re-walk that follows
// an overflow, and the index's rows follow the folder again.
TEST_F(ProjectIndexOpsTest, AfterAnOverflowTheIndexRowsFollowTheFolder) {
  write("entities/character/ad/ada.json", entity("ada", "Ada"));
  write("entities/character/bo/bob.json", entity("bob", "Bob"));
  read_project();
  ASSERT_EQ(names(), (std::vector<std::string>{"Ada", "Bob"}));

  write("entities/character/ad/ada.json", entity("ada", "Ada Quill"));
  stdfs::remove(project_.path() / "entities/character/bo/bob.json");
  write("entities/character/cy/cyd.json", entity("cyd", "Cyd"));
  auto watcher = watch();
  ASSERT_TRUE(watcher);
  watcher->force_overflow();

  const std::vector<std::string> expected{"Ada Quill", "Cyd"};
  EXPECT_TRUE(testing::eventually([&] { return names() == expected; })) << names().size();
}

}  // namespace
}  // namespace storloom::watcher
