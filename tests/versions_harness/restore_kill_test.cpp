// A harness restoring every unit of a generated project is killed with SIGKILL at random moments:
// after each kill every unit file holds its bytes from before the restore or the version's; when
// the restore's record was left, bringing it back returns the project to how it was, and when it
// was not, no unit file changed.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "json/json.h"
#include "paths/units.h"
#include "support/kill_loop.h"
#include "support/project_generator.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "versions/journal.h"

namespace storloom::testing {
namespace {

namespace stdfs = std::filesystem;
using Files = std::map<std::string, std::string>;

// The request, after one whose answer shows that start-up (opening the project) is over.
std::string after_start(const std::string& command, const json::Value& args) {
  const json::Value request{{"id", 2}, {"cmd", command}, {"args", args}};
  return "{\"id\":1,\"cmd\":\"storloom_session\",\"args\":{}}\n" + json::value_to_string(request) +
         "\n";
}

Files unit_files(const stdfs::path& root, const std::vector<std::string>& units) {
  Files files;
  for (const std::string& path : units) files[path] = TempDir::read(root / path);
  return files;
}

TEST(RestoreKill, EveryFileOldOrNewAndTheRecordBringsThemBack) {
  TempDir dir;
  const stdfs::path root = dir.path() / "project";
  const stdfs::path versions = root / "versions";
  const std::vector<std::string> files = generate_project(root, shape_with_files(200), 23);
  std::vector<std::string> units;
  json::Value unit_list = json::Value::array();
  for (const std::string& file : files) {
    if (auto unit = paths::unit_for_path(file)) {
      units.push_back(file);
      unit_list.push_back(*unit);
    }
  }
  const std::vector<std::string> environment{"STORLOOM_PROJECT=" + root.string(),
                                             "HOME=" + (dir.path() / "home").string(),
                                             "XDG_DATA_HOME=" + (dir.path() / "data").string(),
                                             "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
                                             "XDG_STATE_HOME=" + (dir.path() / "state").string()};
  auto harness = [&](const std::string& command, const json::Value& args) {
    return Child{{testing::beside_program(STORLOOM_HARNESS).string()},
                 environment,
                 after_start(command, args),
                 "{\"id\":1,"};
  };
  auto succeeds = [&](const std::string& command, const json::Value& args) {
    const ChildEnd end = run_child(harness(command, args));
    EXPECT_NE(end.output.find("{\"id\":2,\"ok\":"), std::string::npos) << end.output;
  };

  succeeds("storloom_vcs_publish", {{"units", unit_list}, {"description", "All"}});
  const std::string version = versions::latest_entry(versions)->value().id;
  const Files published = unit_files(root, units);

  Files before;
  std::size_t records = 0;
  auto child = [&](int round) {
    // A different tenth of the units changes each round, so every restore has work to do.
    for (std::size_t i = round % 10; i < units.size(); i += 10) {
      std::ofstream(root / units[i], std::ios::app) << ' ';
    }
    before = unit_files(root, units);
    records = versions::read_restores(versions)->size();
    return harness("storloom_vcs_restore", {{"versionId", version}});
  };
  kill_loop(child, [&](int, const ChildEnd&) {
    const Files after = unit_files(root, units);
    for (const std::string& path : units) {
      EXPECT_TRUE(after.at(path) == before.at(path) || after.at(path) == published.at(path))
          << path << " holds " << after.at(path);
    }
    auto kept = versions::read_restores(versions);
    ASSERT_TRUE(kept.has_value()) << kept.error().to_text();
    if (kept->size() == records) {
      EXPECT_EQ(after, before) << "a unit file changed without a record";
      return;
    }
    ASSERT_EQ(kept->size(), records + 1);
    succeeds("storloom_vcs_bring_back_before_restore", {{"position", records}});
    EXPECT_EQ(unit_files(root, units), before);
  });
}

}  // namespace
}  // namespace storloom::testing
