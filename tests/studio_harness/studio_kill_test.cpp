// Harnesses killed with SIGKILL at random moments of a studio apply of 100 files and of a clone
// of 500 files: every file and studio.json stay whole (old or new bytes, never a part), a clone's
// studio.json is there only with every file, and reopening the applied project brings its index
// in step.
//
// The catch-up pass walks entities/, graphs/ and scripts/ only; rows other writers recorded for
// files elsewhere (the templates' files rows, written by apply's own indexing) are not its
// business, so the index is compared for the walked units.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "fs/revision.h"
#include "index/ingest.h"
#include "index/open_index.h"
#include "index/project_index.h"
#include "index/reconcile.h"
#include "json/json.h"
#include "paths/units.h"
#include "studio/record.h"
#include "support/kill_loop.h"
#include "support/project_generator.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace storloom::testing {
namespace {

namespace stdfs = std::filesystem;
using Files = std::map<std::string, std::string>;

// Sized so that each test's rounds take well under a minute on 8 idle cores: an apply round also
// reads the whole project into two indexes, a clone round reads nothing back but its files.
constexpr int kApplyFiles = 100;
constexpr int kCloneFiles = 500;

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

bool walked_by_catch_up(std::string_view path) {
  return path.starts_with("entities/") || path.starts_with("graphs/") ||
         path.starts_with("scripts/");
}

// The rows the walked units gave, each table's rows sorted; search rows by the file they came
// from rather than by row id, and without the time of reading.
std::string unit_rows(index::Database& db) {
  static constexpr const char* kTables[] = {
      "SELECT id, template, display_name, partition, revision, path, technical_name, properties, "
      "anchor_graph, anchor_node FROM entities",
      "SELECT id, kind, title, revision, path FROM documents",
      "SELECT r.unit, r.graph, s.title, s.body, s.kind, s.unit, s.location, s.partition, "
      "s.context FROM search_index s JOIN search_rows r ON r.row = s.rowid",
      "SELECT unit, graph FROM search_rows WHERE row NOT IN (SELECT rowid FROM search_index)",
      "SELECT source_unit, source_label, property, target_entity, origin FROM refs",
      "SELECT graph, id, source, target, target_graph, handle, condition, label, unit FROM edges",
      "SELECT path, revision FROM files WHERE path GLOB 'entities/*' OR path GLOB 'graphs/*' OR "
      "path GLOB 'scripts/*'",
  };
  std::string out;
  for (const char* sql : kTables) {
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    if (!statement) continue;
    std::vector<std::string> rows;
    for (;;) {
      auto row = statement->step();
      EXPECT_TRUE(row.has_value()) << sql;
      if (!row || !*row) break;
      std::string line;
      for (int c = 0; c < statement->column_count(); ++c) {
        line += (c > 0 ? " | " : "") + statement->optional_text(c).value_or("null");
      }
      rows.push_back(std::move(line));
    }
    std::sort(rows.begin(), rows.end());
    out += std::string("[") + sql + "]\n";
    for (const std::string& row : rows) out += row + "\n";
  }
  return out;
}

// Reopens the project as an open does (the catch-up pass on its index) and checks every walked
// unit's files row against the file's revision on disk, and every row the units gave against a
// full read of the same files into a new database.
void expect_index_in_step(const stdfs::path& root, const std::vector<std::string>& units,
                          const stdfs::path& scratch) {
  auto database = index::open_index(root);
  ASSERT_TRUE(database.has_value()) << database.error().to_text();
  index::ProjectIndex index(std::move(*database));
  auto caught_up = index::ingest::reconcile(index, root);
  ASSERT_TRUE(caught_up.has_value()) << caught_up.error().to_text();
  ASSERT_FALSE(caught_up->rebuilt);
  EXPECT_EQ(caught_up->failed, 0u);

  stdfs::remove_all(scratch);
  stdfs::create_directories(scratch);
  auto fresh_database = index::open_database(scratch / "index.db");
  ASSERT_TRUE(fresh_database.has_value()) << fresh_database.error().to_text();
  index::ProjectIndex fresh(std::move(*fresh_database));
  auto rebuilt = index::ingest::reconcile(fresh, root);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().to_text();
  ASSERT_TRUE(rebuilt->rebuilt);

  auto db = index.lock();
  ASSERT_TRUE(db.has_value());
  for (const std::string& path : units) {
    if (!walked_by_catch_up(path)) continue;
    auto row =
        index::ingest::query_one_text(**db, "SELECT revision FROM files WHERE path = ?1", path);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->value_or("none"), fs::revision_of(root / path).value()) << path;
  }
  auto fresh_db = fresh.lock();
  ASSERT_TRUE(fresh_db.has_value());
  EXPECT_EQ(unit_rows(**db), unit_rows(**fresh_db));
}

std::optional<studio::Record> record_at(const stdfs::path& root) {
  auto read = studio::read_record(root);
  EXPECT_TRUE(read.has_value()) << "studio.json is not whole";
  return read ? *read : std::nullopt;
}

TEST(StudioKill, ApplyLeavesEveryFileAndTheRecordWhole) {
  TempDir dir;
  const stdfs::path root = dir.path() / "project";
  std::vector<std::string> units;
  for (const std::string& file : generate_project(root, shape_with_files(kApplyFiles), 31)) {
    if (paths::unit_for_path(file)) units.push_back(file);
  }
  studio::Record record{"https://studio.example", "p", {}, {}};
  for (const std::string& path : units) {
    record.files[path] = {"r0", oid(TempDir::read(root / path))};
  }
  ASSERT_TRUE(studio::write_record(root, record).has_value());
  std::vector<std::string> env = environment(dir.path());
  env.push_back("STORLOOM_PROJECT=" + root.string());

  // Each round sends a project of the same files generated from another seed, so that every
  // unit's rows change with its bytes.
  const auto generated = [&](int seed) {
    const stdfs::path folder = dir.path() / "incoming";
    stdfs::remove_all(folder);
    Files texts;
    for (const std::string& file : generate_project(folder, shape_with_files(kApplyFiles), seed)) {
      if (paths::unit_for_path(file)) texts[file] = TempDir::read(folder / file);
    }
    EXPECT_EQ(texts.size(), units.size());
    return texts;
  };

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
    const Files texts = generated(31 + runs);
    for (const std::string& path : units) {
      before[path] = TempDir::read(root / path);
      const std::string& text = texts.at(path);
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
    expect_index_in_step(root, units, dir.path() / "fresh-index");
  });
}

TEST(StudioKill, CloneWritesTheRecordOnlyWithEveryFile) {
  TempDir dir;
  const stdfs::path source = dir.path() / "source";
  json::Value files = json::Value::array();
  json::Value agree = json::Value::array();
  Files texts;
  for (const std::string& path : generate_project(source, shape_with_files(kCloneFiles), 37)) {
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
