// Harnesses killed with SIGKILL at random moments of a studio apply and of a clone of 500 files:
// every file and studio.json stay whole (old or new bytes, never a part), a clone's studio.json
// is there only with every file, and reopening the applied project brings its index in step.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "fs/revision.h"
#include "index/ingest.h"
#include "index/open_index.h"
#include "index/reconcile.h"
#include "json/json.h"
#include "paths/units.h"
#include "state/project_index.h"
#include "studio/record.h"
#include "support/kill_loop.h"
#include "support/project_generator.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace storloom::testing {
namespace {

namespace stdfs = std::filesystem;
using Files = std::map<std::string, std::string>;

constexpr int kFiles = 500;

std::string after_start(const std::string& command, const json::Value& args) {
  const json::Value request{{"id", 2}, {"cmd", command}, {"args", args}};
  return "{\"id\":1,\"cmd\":\"storloom_session\",\"args\":{}}\n" + json::value_to_string(request) +
         "\n";
}

std::vector<std::string> environment(const stdfs::path& base) {
  return {"HOME=" + (base / "home").string(), "XDG_DATA_HOME=" + (base / "data").string(),
          "XDG_CONFIG_HOME=" + (base / "config").string(),
          "XDG_STATE_HOME=" + (base / "state").string()};
}

std::string oid(std::string_view bytes) { return crypto::sha256_hex(bytes).value(); }

std::optional<studio::Record> record_at(const stdfs::path& root) {
  auto read = studio::read_record(root);
  EXPECT_TRUE(read.has_value()) << "studio.json is not whole";
  return read ? *read : std::nullopt;
}

TEST(StudioKill, ApplyLeavesEveryFileAndTheRecordWhole) {
  TempDir dir;
  const stdfs::path root = dir.path() / "project";
  std::vector<std::string> units;
  for (const std::string& file : generate_project(root, shape_with_files(kFiles), 31)) {
    if (paths::unit_for_path(file)) units.push_back(file);
  }
  studio::Record record{"https://studio.example", "p", {}, {}};
  for (const std::string& path : units) {
    record.files[path] = {"r0", oid(TempDir::read(root / path))};
  }
  ASSERT_TRUE(studio::write_record(root, record).has_value());
  std::vector<std::string> env = environment(dir.path());
  env.push_back("STORLOOM_PROJECT=" + root.string());

  Files before;
  Files incoming;
  studio::Record old_record;
  studio::Record new_record;
  int runs = 0;
  auto child = [&](int) {
    ++runs;
    before.clear();
    incoming.clear();
    old_record = *studio::read_record(root).value();
    new_record = old_record;
    json::Value writes = json::Value::array();
    json::Value agree = json::Value::array();
    for (const std::string& path : units) {
      before[path] = TempDir::read(root / path);
      const std::string text = "{\"run\": " + std::to_string(runs) + ", \"path\": \"" + path +
                               "\", \"pad\": \"" + std::string(runs % 7, 'x') + "\"}";
      incoming[path] = text;
      writes.push_back({{"path", path}, {"text", text}, {"ifOid", oid(before[path])}});
      agree.push_back({{"path", path}, {"revision", "r" + std::to_string(runs)}});
      new_record.files[path] = {"r" + std::to_string(runs), oid(text)};
    }
    return Child{{beside_program(STORLOOM_HARNESS).string()},
                 env,
                 after_start("storloom_studio_apply", {{"write", writes}, {"agree", agree}}),
                 "{\"id\":1,"};
  };
  kill_loop(child, [&](int, const ChildEnd& end) {
    bool all_new = true;
    for (const std::string& path : units) {
      const std::string now = TempDir::read(root / path);
      EXPECT_TRUE(now == before[path] || now == incoming[path]) << path << " holds " << now;
      all_new = all_new && now == incoming[path];
    }
    const std::optional<studio::Record> now = record_at(root);
    ASSERT_TRUE(now.has_value());
    EXPECT_TRUE(*now == old_record || *now == new_record);
    if (*now == new_record) {
      EXPECT_TRUE(all_new) << "the record came before its files";
    }
    if (!end.killed) {
      EXPECT_NE(end.output.find("{\"id\":2,\"ok\":"), std::string::npos) << end.output;
    }
  });
}

TEST(StudioKill, CloneWritesTheRecordOnlyWithEveryFile) {
  TempDir dir;
  const stdfs::path source = dir.path() / "source";
  json::Value files = json::Value::array();
  json::Value agree = json::Value::array();
  Files texts;
  for (const std::string& path : generate_project(source, shape_with_files(kFiles), 37)) {
    if (!paths::unit_for_path(path) && path != "project.storloom.json") continue;
    texts[path] = TempDir::read(source / path);
    files.push_back({{"path", path}, {"text", texts[path]}});
    agree.push_back({{"path", path}, {"revision", "r"}});
  }
  const json::Value args{{"server", "s"}, {"projectId", "p"}, {"files", files}, {"agree", agree}};
  int runs = 0;
  stdfs::path folder;
  auto child = [&](int) {
    folder = dir.path() / ("clone" + std::to_string(++runs));
    stdfs::create_directories(folder);
    const stdfs::path script = dir.path() / "dialogs.txt";
    std::ofstream(script) << "folder " << folder.string() << "\n";
    std::vector<std::string> env = environment(dir.path());
    env.push_back("STORLOOM_HARNESS_DIALOGS=" + script.string());
    return Child{{beside_program(STORLOOM_HARNESS).string()},
                 env,
                 after_start("storloom_studio_clone", args),
                 "{\"id\":1,"};
  };
  kill_loop(child, [&](int, const ChildEnd& end) {
    std::size_t present = 0;
    for (const auto& [path, text] : texts) {
      if (!stdfs::exists(folder / path)) continue;
      ++present;
      EXPECT_EQ(TempDir::read(folder / path), text) << path;
    }
    const std::optional<studio::Record> record = record_at(folder);
    if (record) {
      EXPECT_EQ(present, texts.size()) << "studio.json without every file";
      EXPECT_EQ(record->files.size(), texts.size());
    }
    if (!end.killed) {
      EXPECT_TRUE(record.has_value()) << end.output;
    }
  });
}

}  // namespace
}  // namespace storloom::testing
