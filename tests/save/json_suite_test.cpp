#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "save_fixture.h"
#include "support/test_paths.h"

namespace storloom::testing {
namespace {

namespace stdfs = std::filesystem;
using json::Value;

// Every file of the public JSON parsing suite, put in a project as a script and loaded by the
// window's command: accepted texts answer their value, rejected ones "invalid", and none of them
// (the implementation-defined ones included) brings the core down.
TEST(JsonSuite, EveryParsingCaseLoadsAsAScriptOrIsRefused) {
  const stdfs::path suite = beside_program(STORLOOM_TESTDATA_DIR) / "json-test-suite/test_parsing";
  if (auto missing = missing_test_data(suite)) GTEST_SKIP() << *missing;
  std::vector<stdfs::path> cases;
  for (const auto& entry : stdfs::directory_iterator(suite)) cases.push_back(entry.path());
  std::sort(cases.begin(), cases.end());
  ASSERT_FALSE(cases.empty());

  SaveFixture core;
  const stdfs::path root = core.seat_project();
  stdfs::create_directories(root / "scripts");
  const stdfs::path target = root / "scripts/case.script.json";
  for (const stdfs::path& file : cases) {
    const std::string name = file.filename().string();
    SCOPED_TRACE(name);
    stdfs::copy_file(file, target, stdfs::copy_options::overwrite_existing);
    framework::Response response = core.call("storloom_load_doc", {{"id", "case"}});
    const bool duplicate_keys = name.find("duplicated_key") != std::string::npos;
    if (name.starts_with("y_") && !duplicate_keys) {
      auto expected = json::parse_strict(TempDir::read(file));
      ASSERT_TRUE(expected.has_value());
      Value loaded = SaveFixture::ok(response);
      EXPECT_EQ(loaded["value"], *expected);
      EXPECT_EQ(loaded["revision"], token_of(target));
    } else if (name.starts_with("n_") || duplicate_keys) {
      Value refused = SaveFixture::error(response);
      EXPECT_EQ(refused["reason"], "invalid");
      EXPECT_EQ(refused["issues"][0]["path"], "scripts/case.script.json");
    } else {
      EXPECT_TRUE(response.has_value() || response.error()["reason"] == "invalid");
    }
  }
}

}  // namespace
}  // namespace storloom::testing
