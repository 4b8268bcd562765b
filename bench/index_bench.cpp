// The index's two passes over a generated project, each against the floor of its work, in the
// same run, at the sizes chosen with --sizes (default small,medium,large).
//
// Full rebuild: the real pass (index::ingest::reconcile on a ProjectIndex over a new
// index::open_index(root), so without the completeness marker) against the same files read and
// parsed, and the same rows inserted into bare SQLite tables (no indexes, no full-text table, no
// upserts, savepoints or lookups) in transactions of the same 200 files, with the index's journal
// settings. The rows are the ones the real pass wrote, read back from its tables beforehand.
// Opening and closing the databases are left out of both sides.
//
// Catch-up with nothing changed: reconcile on a complete index of the same project (it walks the
// three folders, reads the files table and takes every file's revision, reading nothing) against
// one stat per walked file.
//
// The figures at the end are the two ratios per size.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "index/index_ops.h"
#include "index/open_index.h"
#include "index/reconcile.h"
#include "json/json.h"
#include "paths/units.h"

namespace storloom::bench {
namespace {

namespace stdfs = std::filesystem;

// The real pass's transaction size, so that both sides commit as often.
constexpr std::size_t kChunk = index::ingest::kBatchChunk;

// One row as its column values; null is kept apart from the empty text.
using Row = std::vector<std::optional<std::string>>;

struct Table {
  const char* create;
  const char* insert;
  const char* select;  // the first column is the key: a path or a unit text
};

const Table kTables[] = {
    {"CREATE TABLE entities (id, template, display_name, partition, revision, updated_at, path, "
     "technical_name, properties, anchor_graph, anchor_node)",
     "INSERT INTO entities VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
     "SELECT path, id, template, display_name, partition, revision, updated_at, path, "
     "technical_name, properties, anchor_graph, anchor_node FROM entities"},
    {"CREATE TABLE documents (id, kind, title, revision, updated_at, path)",
     "INSERT INTO documents VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
     "SELECT path, id, kind, title, revision, updated_at, path FROM documents"},
    {"CREATE TABLE search (title, body, kind, unit, location, partition, context, graph)",
     "INSERT INTO search VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
     "SELECT r.unit, s.title, s.body, s.kind, s.unit, s.location, s.partition, s.context, "
     "r.graph FROM search_index s JOIN search_rows r ON r.row = s.rowid"},
    {"CREATE TABLE refs (source_unit, source_label, property, target_entity, origin)",
     "INSERT INTO refs VALUES (?1, ?2, ?3, ?4, ?5)",
     "SELECT source_unit, source_unit, source_label, property, target_entity, origin FROM refs"},
    {"CREATE TABLE edges (graph, id, source, target, target_graph, handle, condition, label, "
     "unit)",
     "INSERT INTO edges VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
     "SELECT unit, graph, id, source, target, target_graph, handle, condition, label, unit "
     "FROM edges"},
    {"CREATE TABLE files (path, revision)", "INSERT INTO files VALUES (?1, ?2)",
     "SELECT path, path, revision FROM files"},
};
constexpr std::size_t kTableCount = std::size(kTables);

// A generated project and the rows the real pass made of each of its walked files.
struct Fixture {
  const GeneratedProject* project = nullptr;
  // rows[file][table]
  std::map<std::string, std::array<std::vector<Row>, kTableCount>> rows;
  // The walked files as absolute paths, for the stat floor.
  std::vector<std::string> absolute;
};

const Fixture& fixture(ProjectSize size) {
  static std::map<ProjectSize, Fixture> made;
  auto found = made.find(size);
  if (found != made.end()) return found->second;
  Fixture f;
  f.project = &shared_project(size);
  for (const std::string& file : f.project->walked) {
    f.absolute.push_back((f.project->root / file).string());
  }

  // Which file each key belongs to.
  std::map<std::string, std::string> file_of_key;
  for (const std::string& file : f.project->walked) {
    file_of_key[file] = file;
    if (auto unit = paths::unit_for_path(file)) file_of_key[json::value_to_string(*unit)] = file;
  }
  auto project_index = rebuilt_index(*f.project);
  auto db = project_index->lock();
  if (!db) fail(db.error().to_text());
  for (std::size_t t = 0; t < kTableCount; ++t) {
    auto statement = (*db)->prepare(kTables[t].select);
    if (!statement) fail(statement.error().to_text());
    for (;;) {
      auto row = statement->step();
      if (!row) fail(row.error().to_text());
      if (!*row) break;
      auto file = file_of_key.find(statement->text(0));
      if (file == file_of_key.end()) fail("a row of no walked file: " + statement->text(0));
      Row values;
      for (int c = 1; c < statement->column_count(); ++c) {
        values.push_back(statement->optional_text(c));
      }
      f.rows[file->second][t].push_back(std::move(values));
    }
  }
  return made.emplace(size, std::move(f)).first->second;
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) fail(sqlite3_errmsg(db));
}

std::string read_file(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The floor of the rebuild: parse every file and insert its rows into bare tables, kChunk files a
// transaction.
void bare_inserts(sqlite3* db, const Fixture& f) {
  const std::vector<std::string>& files = f.project->walked;
  sqlite3_stmt* inserts[kTableCount];
  for (std::size_t t = 0; t < kTableCount; ++t) {
    check(sqlite3_prepare_v2(db, kTables[t].insert, -1, &inserts[t], nullptr), db);
  }
  for (std::size_t at = 0; at < files.size(); at += kChunk) {
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    for (std::size_t i = at; i < std::min(at + kChunk, files.size()); ++i) {
      auto value = json::parse_strict(read_file(f.project->root / files[i]));
      benchmark::DoNotOptimize(value);
      auto rows = f.rows.find(files[i]);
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

// A complete index per size for the catch-up, kept between the benchmark's runs. The rebuild
// benchmarks use the same database file, so they let go of it first.
std::map<ProjectSize, std::shared_ptr<state::ProjectIndex>>& complete_indexes() {
  static std::map<ProjectSize, std::shared_ptr<state::ProjectIndex>> made;
  return made;
}

void BM_RebuildBare(benchmark::State& state, ProjectSize size) {
  const Fixture& f = fixture(size);
  TempFolder scratch;
  const stdfs::path file = scratch.path() / "bare.db";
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
  state.counters["files"] = static_cast<double>(f.project->walked.size());
}

void BM_RebuildReconcile(benchmark::State& state, ProjectSize size) {
  const Fixture& f = fixture(size);
  const stdfs::path& root = f.project->root;
  complete_indexes().erase(size);
  for (auto _ : state) {
    state.PauseTiming();
    remove_database(index::database_path(root));
    auto database = index::open_index(root);
    if (!database) fail(database.error().to_text());
    auto project_index = std::make_shared<state::ProjectIndex>(std::move(*database));
    state.ResumeTiming();
    auto report = index::ingest::reconcile(*project_index, root);
    state.PauseTiming();
    if (!report) fail(report.error().to_text());
    if (!report->rebuilt || report->failed != 0 || report->read != f.project->walked.size()) {
      fail("the full rebuild did not read every file");
    }
    project_index.reset();
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(f.project->walked.size());
}

void BM_CatchUpStat(benchmark::State& state, ProjectSize size) {
  const Fixture& f = fixture(size);
  for (auto _ : state) {
    for (const std::string& file : f.absolute) {
      struct stat status {};
      if (::stat(file.c_str(), &status) != 0) fail("cannot stat " + file);
      benchmark::DoNotOptimize(status);
    }
  }
  state.counters["files"] = static_cast<double>(f.absolute.size());
}

void BM_CatchUpReconcile(benchmark::State& state, ProjectSize size) {
  const Fixture& f = fixture(size);
  auto& slot = complete_indexes()[size];
  if (!slot) slot = rebuilt_index(*f.project);
  for (auto _ : state) {
    auto report = index::ingest::reconcile(*slot, f.project->root);
    if (!report) fail(report.error().to_text());
    if (report->rebuilt || report->read != 0 || report->removed != 0 || report->failed != 0) {
      fail("the catch-up of an unchanged project did some work");
    }
  }
  state.counters["files"] = static_cast<double>(f.absolute.size());
}

std::string name(const char* what, ProjectSize size) {
  return std::string(what) + "/" + name_of(size);
}

void print_ratio(const FiguresReporter::Times& times, const std::string& ours,
                 const std::string& floor, const char* label, const char* floor_label) {
  auto a = times.find(ours);
  auto b = times.find(floor);
  if (a == times.end() || b == times.end() || b->second <= 0) return;
  std::printf("%-40s %9.3f ms   floor (%s) %9.3f ms   ratio %6.2f\n", label, a->second * 1e3,
              floor_label, b->second * 1e3, a->second / b->second);
}

}  // namespace
}  // namespace storloom::bench

int main(int argc, char** argv) {
  using namespace storloom::bench;
  const std::vector<ProjectSize> sizes =
      take_sizes(argc, argv, {ProjectSize::kSmall, ProjectSize::kMedium, ProjectSize::kLarge});
  // Every rebuild runs before every catch-up: they share the project's index file.
  for (ProjectSize size : sizes) {
    benchmark::RegisterBenchmark(name("rebuild/bare", size).c_str(), BM_RebuildBare, size)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(name("rebuild/reconcile", size).c_str(), BM_RebuildReconcile, size)
        ->Unit(benchmark::kMillisecond);
  }
  for (ProjectSize size : sizes) {
    benchmark::RegisterBenchmark(name("catch-up/stat", size).c_str(), BM_CatchUpStat, size)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(name("catch-up/reconcile", size).c_str(), BM_CatchUpReconcile,
                                 size)
        ->Unit(benchmark::kMicrosecond);
  }
  return run_benchmarks(argc, argv, [&](const FiguresReporter::Times& times) {
    std::printf("\n");
    for (ProjectSize size : sizes) {
      const std::string rebuild = std::string("full rebuild, ") + name_of(size);
      print_ratio(times, name("rebuild/reconcile", size), name("rebuild/bare", size),
                  rebuild.c_str(), "parse + bare inserts");
    }
    for (ProjectSize size : sizes) {
      const std::string catch_up = std::string("catch-up, nothing changed, ") + name_of(size);
      print_ratio(times, name("catch-up/reconcile", size), name("catch-up/stat", size),
                  catch_up.c_str(), "one stat per file");
    }
  });
}
