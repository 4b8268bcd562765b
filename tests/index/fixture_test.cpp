#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/index_dump.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace storloom::index {
namespace {

using storloom::testing::TempDir;
using namespace storloom::index::testing;

// Every kind of project file read into a fresh index gives exactly the checked-in rows. With
// STORLOOM_UPDATE_DUMPS set the expected file is written instead, to be reviewed by hand.
TEST(FixtureProject, ReadsIntoTheExpectedRows) {
  FixedClock clock;
  fs::ScopedWallClock pinned(clock);
  TempDir dir;
  Database db = fresh_index(dir.path());
  read_project(db, fixture_project());
  const std::string dump = dump_index(db);

  const std::filesystem::path expected_file =
      storloom::testing::test_source_dir() / "fixtures" / "project.dump";
  if (std::getenv("STORLOOM_UPDATE_DUMPS") != nullptr) {
    std::ofstream(expected_file, std::ios::binary) << dump;
  }
  EXPECT_EQ(dump, TempDir::read(expected_file));
}

}  // namespace
}  // namespace storloom::index
