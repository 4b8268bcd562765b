// Reading a whole generated project into an empty index, against the floor of that work: the
// same files read and parsed, and the same rows inserted into bare SQLite tables (no indexes,
// no full-text table, no upserts, no savepoints) in transactions of the same size, in the same
// run. The figure is the ratio of the two, printed at the end per project size.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "index/ingest.h"
#include "index/open_index.h"
#include "json/json.h"
#include "paths/units.h"
#include "project_generator.h"

namespace storloom::bench {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kChunk = 200;
constexpr std::uint64_t kSeed = 20261216;

stdfs::path make_temp_folder() {
  std::string pattern = (stdfs::temp_directory_path() / "storloom-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return stdfs::canonical(pattern);
}

void remove_database(const stdfs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ignored;
    stdfs::remove(stdfs::path(file.string() + suffix), ignored);
  }
}

// One row as its column values; null is kept apart from the empty text.
using Row = std::vector<std::optional<std::string>>;

struct Table {
  const char* create;
  const char* insert;
  const char* select;  // the first column is the key: a path or a unit text
  bool keyed_by_path;
};

const Table kTables[] = {
    {"CREATE TABLE entities (id, template, display_name, partition, revision, updated_at, path, "
     "technical_name, properties, anchor_graph, anchor_node)",
     "INSERT INTO entities VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
     "SELECT path, id, template, display_name, partition, revision, updated_at, path, "
     "technical_name, properties, anchor_graph, anchor_node FROM entities",
     true},
    {"CREATE TABLE documents (id, kind, title, revision, updated_at, path)",
     "INSERT INTO documents VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
     "SELECT path, id, kind, title, revision, updated_at, path FROM documents", true},
    {"CREATE TABLE search (title, body, kind, unit, location, partition, context, graph)",
     "INSERT INTO search VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
     "SELECT r.unit, s.title, s.body, s.kind, s.unit, s.location, s.partition, s.context, "
     "r.graph FROM search_index s JOIN search_rows r ON r.row = s.rowid",
     false},
    {"CREATE TABLE refs (source_unit, source_label, property, target_entity, origin)",
     "INSERT INTO refs VALUES (?1, ?2, ?3, ?4, ?5)",
     "SELECT source_unit, source_unit, source_label, property, target_entity, origin FROM refs",
     false},
    {"CREATE TABLE edges (graph, id, source, target, target_graph, handle, condition, label, "
     "unit)",
     "INSERT INTO edges VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
     "SELECT unit, graph, id, source, target, target_graph, handle, condition, label, unit "
     "FROM edges",
     false},
    {"CREATE TABLE files (path, revision)", "INSERT INTO files VALUES (?1, ?2)",
     "SELECT path, path, revision FROM files", true},
};
constexpr std::size_t kTableCount = std::size(kTables);

// A generated project, the rows the index made of each of its files, and a scratch folder.
struct Fixture {
  stdfs::path folder;
  stdfs::path root;
  std::vector<std::string> files;
  // rows[file][table]
  std::map<std::string, std::array<std::vector<Row>, kTableCount>> rows;
};

void read_into_index(index::Database& db, const Fixture& f) {
  index::ingest::BatchCounts counts;
  for (std::size_t at = 0; at < f.files.size(); at += kChunk) {
    std::span<const std::string> chunk(f.files.data() + at, std::min(kChunk, f.files.size() - at));
    if (!index::ingest::ingest_batch_locked(db, f.root, chunk, true, counts)) std::abort();
  }
}

Fixture& fixture(ProjectSize size) {
  static std::map<ProjectSize, Fixture> made;
  auto found = made.find(size);
  if (found != made.end()) return found->second;
  Fixture f;
  f.folder = make_temp_folder();
  f.root = f.folder / "project";
  f.files = generate_project(f.root, shape_of(size), kSeed);

  // Which file each key belongs to.
  std::map<std::string, std::string> file_of_key;
  for (const std::string& file : f.files) {
    file_of_key[file] = file;
    if (auto unit = paths::unit_for_path(file)) file_of_key[json::value_to_string(*unit)] = file;
  }
  const stdfs::path scratch = f.folder / "rows.db";
  {
    auto db = index::open_database(scratch);
    if (!db) std::abort();
    read_into_index(*db, f);
    for (std::size_t t = 0; t < kTableCount; ++t) {
      auto statement = db->prepare(kTables[t].select);
      if (!statement) std::abort();
      while (*statement->step()) {
        Row row;
        for (int c = 1; c < statement->column_count(); ++c) {
          row.push_back(statement->optional_text(c));
        }
        f.rows[file_of_key.at(statement->text(0))][t].push_back(std::move(row));
      }
    }
  }
  remove_database(scratch);
  return made.emplace(size, std::move(f)).first->second;
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    std::fprintf(stderr, "bench: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

std::string read_file(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The floor: parse every file and insert its rows into bare tables, 200 files a transaction.
void bare_inserts(sqlite3* db, const Fixture& f) {
  sqlite3_stmt* inserts[kTableCount];
  for (std::size_t t = 0; t < kTableCount; ++t) {
    check(sqlite3_prepare_v2(db, kTables[t].insert, -1, &inserts[t], nullptr), db);
  }
  for (std::size_t at = 0; at < f.files.size(); at += kChunk) {
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    for (std::size_t i = at; i < std::min(at + kChunk, f.files.size()); ++i) {
      const std::string& file = f.files[i];
      auto value = json::parse_strict(read_file(f.root / file));
      benchmark::DoNotOptimize(value);
      auto rows = f.rows.find(file);
      if (rows == f.rows.end()) continue;
      for (std::size_t t = 0; t < kTableCount; ++t) {
        for (const Row& row : rows->second[t]) {
          for (std::size_t c = 0; c < row.size(); ++c) {
            if (row[c]) {
              sqlite3_bind_text(inserts[t], static_cast<int>(c + 1), row[c]->data(),
                                static_cast<int>(row[c]->size()), SQLITE_STATIC);
            } else {
              sqlite3_bind_null(inserts[t], static_cast<int>(c + 1));
            }
          }
          check(sqlite3_step(inserts[t]), db);
          sqlite3_reset(inserts[t]);
        }
      }
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  }
  for (sqlite3_stmt* statement : inserts) sqlite3_finalize(statement);
}

void BM_ReadProjectIntoIndex(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<ProjectSize>(state.range(0)));
  const stdfs::path file = f.folder / "index.db";
  for (auto _ : state) {
    state.PauseTiming();
    remove_database(file);
    auto db = index::open_database(file);
    if (!db) std::abort();
    state.ResumeTiming();
    read_into_index(*db, f);
  }
  remove_database(file);
  state.counters["files"] = static_cast<double>(f.files.size());
}

void BM_ParseAndBareInsert(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<ProjectSize>(state.range(0)));
  const stdfs::path file = f.folder / "bare.db";
  for (auto _ : state) {
    state.PauseTiming();
    remove_database(file);
    sqlite3* db = nullptr;
    check(sqlite3_open(file.c_str(), &db), db);
    check(sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr,
                       nullptr, nullptr),
          db);
    for (const Table& table : kTables) {
      check(sqlite3_exec(db, table.create, nullptr, nullptr, nullptr), db);
    }
    state.ResumeTiming();
    bare_inserts(db, f);
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  remove_database(file);
  state.counters["files"] = static_cast<double>(f.files.size());
}

void sizes(benchmark::internal::Benchmark* b) {
  for (ProjectSize size : {ProjectSize::kSmall, ProjectSize::kMedium, ProjectSize::kLarge}) {
    b->Arg(static_cast<int>(size));
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ParseAndBareInsert)->Apply(sizes);
BENCHMARK(BM_ReadProjectIntoIndex)->Apply(sizes);

// Prints, after the usual table, the index's time over the floor's for each size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      times_[run.benchmark_name()] =
          run.real_accumulated_time / static_cast<double>(run.iterations);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (ProjectSize size : {ProjectSize::kSmall, ProjectSize::kMedium, ProjectSize::kLarge}) {
      const std::string arg = "/" + std::to_string(static_cast<int>(size));
      auto index = times_.find("BM_ReadProjectIntoIndex" + arg);
      auto floor = times_.find("BM_ParseAndBareInsert" + arg);
      if (index == times_.end() || floor == times_.end() || floor->second <= 0) continue;
      std::printf("ratio %-6s index / parse and bare insert: %.2f\n", name_of(size),
                  index->second / floor->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace storloom::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  storloom::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
