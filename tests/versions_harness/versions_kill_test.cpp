// A harness publishing a generated project is killed with SIGKILL at random moments: after each
// kill the journal reads, every object it names reads back intact, every object file hashes to
// its name, the next publish succeeds, and no temporary the kill left outlives the next run.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "fs/atomic_file.h"
#include "json/json.h"
#include "paths/units.h"
#include "support/file_fakes.h"
#include "support/kill_loop.h"
#include "support/project_generator.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "versions/journal.h"
#include "versions/objects.h"

namespace storloom::testing {
namespace {

namespace stdfs = std::filesystem;

// The publish request for every unit of the project, after a request whose answer shows that
// start-up (opening the project) is over.
std::string publish_request(const std::vector<std::string>& files, int round) {
  json::Value units = json::Value::array();
  for (const std::string& file : files) {
    if (auto unit = paths::unit_for_path(file)) units.push_back(*unit);
  }
  json::Value request{
      {"id", 2},
      {"cmd", "storloom_vcs_publish"},
      {"args", {{"units", units}, {"description", "Round " + std::to_string(round)}}}};
  return "{\"id\":1,\"cmd\":\"storloom_session\",\"args\":{}}\n" + json::value_to_string(request) +
         "\n";
}

// Changes a tenth of the files (a different tenth each round), so every publish has work.
void change_files(const stdfs::path& root, const std::vector<std::string>& files, int round) {
  for (std::size_t i = round % 10; i < files.size(); i += 10) {
    std::ofstream(root / files[i], std::ios::app) << " ";
  }
}

void check_store(const stdfs::path& versions) {
  auto entries = versions::read_journal(versions);
  ASSERT_TRUE(entries.has_value()) << entries.error().to_text();
  for (const versions::Entry& entry : *entries) {
    for (const versions::FileChange& change : entry.changed) {
      if (!change.oid) continue;
      auto bytes = versions::read_object(versions, *change.oid);
      ASSERT_TRUE(bytes.has_value()) << change.path << ": " << bytes.error().to_text();
    }
  }
  if (!stdfs::exists(versions / "objects")) return;
  for (const auto& entry : stdfs::recursive_directory_iterator(versions / "objects")) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || fs::is_temporary_name(name)) continue;
    const std::string oid = entry.path().parent_path().filename().string() + name;
    EXPECT_EQ(*crypto::sha256_file_hex(entry.path()), oid);
  }
}

TEST(VersionsKill, PublishSurvivesSigkillAtAnyMoment) {
  TempDir dir;
  const stdfs::path root = dir.path() / "project";
  const std::vector<std::string> files = generate_project(root, shape_with_files(200), 17);
  const stdfs::path versions = root / "versions";
  auto child = [&](int round) {
    change_files(root, files, round);
    return Child{{testing::beside_program(STORLOOM_HARNESS).string()},
                 {"STORLOOM_PROJECT=" + root.string(), "HOME=" + (dir.path() / "home").string(),
                  "XDG_DATA_HOME=" + (dir.path() / "data").string(),
                  "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
                  "XDG_STATE_HOME=" + (dir.path() / "state").string()},
                 publish_request(files, round),
                 "{\"id\":1,"};
  };
  kill_loop(child, [&](int round, const ChildEnd&) {
    check_store(versions);
    // Whatever the kill left is as old as a crash of long ago when the next run opens the project.
    for (const stdfs::path& left : writer_temporaries_below(root))
      set_age(left, std::chrono::hours(1));
    const ChildEnd next = run_child(child(round + 1000));
    EXPECT_NE(next.output.find("{\"id\":2,\"ok\":"), std::string::npos) << next.output;
    check_store(versions);
    EXPECT_EQ(writer_temporaries_below(root), std::vector<stdfs::path>{});
  });
}

}  // namespace
}  // namespace storloom::testing
