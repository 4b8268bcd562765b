/*
 * Checks what storloom_load_entity answers for an indexed entity, and the error object it gives
 * for the ways the lookup can fail. The fixture seats a project, writes one entity file and enters
 * that file in the index; the failure tests then upset one link of this chain, such as the file,
 * the table or a lock, before calling the command. The last test stands outside the fixture,
 * because it needs a core in which no project was seated.
 */
#include "commands/load_entity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fs/revision.h"
#include "support/command_fixture.h"

namespace storloom::commands {
namespace {

using json::Value;

constexpr const char* kId = "3f1c9a2e-0000-4000-8000-000000000001";
constexpr const char* kPath = "entities/character/3f/3f1c9a2e-0000-4000-8000-000000000001.json";

class LoadEntity : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = core_.seat_project();
    // The file and its index row are made in two separate steps, so a test can have either one
    // without the other.
    std::filesystem::create_directories((root_ / kPath).parent_path());
    std::ofstream(root_ / kPath)
        << R"({"id": "3f1c9a2e-0000-4000-8000-000000000001", "name": "Mara"})";
    testing::index_entity(*core_.index(), kId, kPath);
  }

  testing::CoreFixture core_;
  std::filesystem::path root_;
};

TEST_F(LoadEntity, AnswersTheFileAndItsRevision) {
  auto revision = fs::revision_of(root_ / kPath);
  ASSERT_TRUE(revision.has_value());
  std::string text = core_.call("storloom_load_entity", Value{{"id", kId}}).ok();
  // The answer is written anew rather than copied from the file: the spaces after the colons are
  // gone, and the members come sorted, so revision precedes value.
  EXPECT_EQ(text, R"({"revision":")" + *revision +
                      R"(","value":{"id":"3f1c9a2e-0000-4000-8000-000000000001","name":"Mara"}})");
}

TEST_F(LoadEntity, AnIdTheIndexDoesNotHold) {
  // The file is on disk but not indexed: the index is the only way to find an entity.
  const char* unknown = "aa000000-0000-4000-8000-000000000002";
  std::filesystem::create_directories(root_ / "entities/character/aa");
  std::ofstream(root_ / "entities/character/aa" / (std::string(unknown) + ".json")) << "{}";
  auto error = core_.call("storloom_load_entity", Value{{"id", unknown}}).error();
  EXPECT_EQ(
      json::value_to_string(error),
      std::string(R"({"message":"That is not in this project any more.","reason":"not-found",)") +
          R"("subject":{"id":"aa000000-0000-4000-8000-000000000002","kind":"entity"}})");
}

TEST_F(LoadEntity, AnIndexedFileThatIsGone) {
  // The row stays, so the lookup succeeds and only the read fails. That is why the subject is the
  // path with kind "other", not the entity's id.
  std::filesystem::remove(root_ / kPath);
  auto error = core_.call("storloom_load_entity", Value{{"id", kId}}).error();
  EXPECT_EQ(error["reason"], "not-found");
  EXPECT_EQ(error["subject"], (Value{{"kind", "other"}, {"description", kPath}}));
}

TEST_F(LoadEntity, AnIndexedPathThatLeavesTheProjectIsRefused) {
  // The target is really created one level above the root, so the refusal comes from where the
  // path leads and not from a missing file.
  testing::index_entity(*core_.index(), "escape", "../outside.json");
  std::ofstream(root_.parent_path() / "outside.json") << "{}";
  auto error = core_.call("storloom_load_entity", Value{{"id", "escape"}}).error();
  EXPECT_EQ(error["reason"], "permission-denied");
}

TEST_F(LoadEntity, AQueryThatFailsIsNotFound) {
  testing::exec_sql(*core_.index(), "DROP TABLE entities");
  auto error = core_.call("storloom_load_entity", Value{{"id", kId}}).error();
  // A failing query gives the same reason and subject as an id without a row, not an internal
  // error.
  EXPECT_EQ(error["reason"], "not-found");
  EXPECT_EQ(error["subject"], (Value{{"kind", "entity"}, {"id", kId}}));
}

TEST_F(LoadEntity, APoisonedIndexLock) {
  auto index = core_.index();
  try {
    // The guard must be a named variable: it has to be still held when the exception unwinds the
    // block, which is what poisons the lock. A temporary would be released before the throw.
    auto connection = index->lock();
    throw std::runtime_error("a transaction fails midway");
  } catch (const std::runtime_error&) {
  }
  auto error = core_.call("storloom_load_entity", Value{{"id", kId}}).error();
  EXPECT_EQ(
      error,
      (Value{{"reason", "internal"},
             {"message", "StorLoom's index is in an inconsistent state. Restart StorLoom."}}));
}

TEST_F(LoadEntity, APoisonedProjectLock) {
  try {
    // This poisons the project slot while the index lock stays usable, so the message names the
    // open project instead of the index.
    auto slot = core_.app_state().project.lock();
    throw std::runtime_error("fails while holding");
  } catch (const std::runtime_error&) {
  }
  auto error = core_.call("storloom_load_entity", Value{{"id", kId}}).error();
  EXPECT_EQ(error,
            (Value{{"reason", "internal"},
                   {"message", "StorLoom lost track of the open project. Restart StorLoom."}}));
}

TEST(LoadEntityWithoutProject, AnswersUnavailable) {
  testing::CoreFixture core;
  EXPECT_EQ(json::value_to_string(core.call("storloom_load_entity", Value{{"id", kId}}).error()),
            R"({"message":"No project is open yet. Choose a project folder to get started.",)"
            R"("reason":"unavailable","subsystem":"project"})");
}

}  // namespace
}  // namespace storloom::commands
