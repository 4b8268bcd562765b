// The index's two passes over a generated project, each against the floor of its work, in the
// same run, at the sizes chosen with --sizes (default small,medium,large; xl by hand).
//
// Full rebuild: the real pass (index::ingest::reconcile on a ProjectIndex over a new
// index::open_index(root), so without the completeness marker) against two floors, both reading
// and parsing the same files and inserting the same rows, in transactions of the same 200 files,
// with statements prepared once per pass. The rows are the ones the real pass wrote, read back
// from its tables beforehand.
//   - same schema: the rows go into a new database made by index::open_index, so with the
//     index's own tables, indexes, full-text table and pragmas, as plain inserts (no upserts,
//     deletes, savepoints or lookups). The rebuild's ratio is taken against this floor.
//   - bare: the rows go into bare SQLite tables (no indexes, no full-text table) with the
//     index's journal settings; printed as "rebuild-bare", to show what the schema itself costs.
// Opening and closing the databases are left out of every side.
//
// Catch-up with nothing changed: reconcile on a complete index of the same project (it walks the
// three folders, reads the files table and takes every file's revision, reading nothing) against
// one statement reading every recorded path and revision and one stat per recorded file.
//
// The figures at the end are the ratio lines per size. Each side of a rebuild runs for at least
// --rebuild-ms milliseconds (3000 by default).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <optional>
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
  // The same row into the index's own table; for the search rows, the full-text part only (the
  // search_rows part follows it, see kSearchRowsInsert).
  const char* schema_insert;
  const char* select;  // the first column is the key: a path or a unit text
};

// Index of the search rows in kTables; their last value is search_rows' graph column.
constexpr std::size_t kSearchTable = 2;
constexpr const char* kSearchRowsInsert =
    "INSERT INTO search_rows (row, unit, graph) VALUES (?1, ?2, ?3)";

const Table kTables[] = {
    {"CREATE TABLE entities (id, template, display_name, partition, revision, updated_at, path, "
     "technical_name, properties, anchor_graph, anchor_node)",
     "INSERT INTO entities VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
     "INSERT INTO entities (id, template, display_name, partition, revision, updated_at, path, "
     "technical_name, properties, anchor_graph, anchor_node) "
     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
     "SELECT path, id, template, display_name, partition, revision, updated_at, path, "
     "technical_name, properties, anchor_graph, anchor_node FROM entities"},
    {"CREATE TABLE documents (id, kind, title, revision, updated_at, path)",
     "INSERT INTO documents VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
     "INSERT INTO documents (id, kind, title, revision, updated_at, path) "
     "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
     "SELECT path, id, kind, title, revision, updated_at, path FROM documents"},
    {"CREATE TABLE search (title, body, kind, unit, location, partition, context, graph)",
     "INSERT INTO search VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
     "INSERT INTO search_index (title, body, kind, unit, location, partition, context) "
     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
     "SELECT r.unit, s.title, s.body, s.kind, s.unit, s.location, s.partition, s.context, "
     "r.graph FROM search_index s JOIN search_rows r ON r.row = s.rowid"},
    {"CREATE TABLE refs (source_unit, source_label, property, target_entity, origin)",
     "INSERT INTO refs VALUES (?1, ?2, ?3, ?4, ?5)",
     "INSERT INTO refs (source_unit, source_label, property, target_entity, origin) "
     "VALUES (?1, ?2, ?3, ?4, ?5)",
     "SELECT source_unit, source_unit, source_label, property, target_entity, origin FROM refs"},
    {"CREATE TABLE edges (graph, id, source, target, target_graph, handle, condition, label, "
     "unit)",
     "INSERT INTO edges VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
     "INSERT INTO edges (graph, id, source, target, target_graph, handle, condition, label, "
     "unit) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
     "SELECT unit, graph, id, source, target, target_graph, handle, condition, label, unit "
     "FROM edges"},
    {"CREATE TABLE files (path, revision)", "INSERT INTO files VALUES (?1, ?2)",
     "INSERT INTO files (path, revision) VALUES (?1, ?2)",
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

// The whole file in one read after one fstat.
std::string read_whole(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + file);
  struct stat status {};
  if (::fstat(fd, &status) != 0) fail("cannot stat " + file);
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (got <= 0) fail("cannot read " + file);
    have += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return bytes;
}

void bind_row(sqlite3_stmt* statement, const Row& row, std::size_t count) {
  for (std::size_t c = 0; c < count; ++c) {
    if (row[c]) {
      sqlite3_bind_text(statement, static_cast<int>(c + 1), row[c]->data(),
                        static_cast<int>(row[c]->size()), SQLITE_STATIC);
    } else {
      sqlite3_bind_null(statement, static_cast<int>(c + 1));
    }
  }
}

void run_once(sqlite3_stmt* statement, sqlite3* db) {
  check(sqlite3_step(statement), db);
  sqlite3_reset(statement);
}

// A floor of the rebuild: parse every file and insert its rows, kChunk files a transaction, with
// the statements prepared once. `same_schema` inserts into the index's own tables (the search
// rows into the full-text table and search_rows), otherwise into the bare tables.
void floor_inserts(sqlite3* db, const Fixture& f, bool same_schema) {
  const std::vector<std::string>& files = f.project->walked;
  sqlite3_stmt* inserts[kTableCount];
  for (std::size_t t = 0; t < kTableCount; ++t) {
    const char* sql = same_schema ? kTables[t].schema_insert : kTables[t].insert;
    check(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &inserts[t], nullptr), db);
  }
  sqlite3_stmt* search_rows = nullptr;
  if (same_schema) {
    check(sqlite3_prepare_v3(db, kSearchRowsInsert, -1, SQLITE_PREPARE_PERSISTENT, &search_rows,
                             nullptr),
          db);
  }
  for (std::size_t at = 0; at < files.size(); at += kChunk) {
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    for (std::size_t i = at; i < std::min(at + kChunk, files.size()); ++i) {
      auto value = json::parse_strict(read_whole(f.absolute[i]));
      benchmark::DoNotOptimize(value);
      auto rows = f.rows.find(files[i]);
      if (rows == f.rows.end()) continue;
      for (std::size_t t = 0; t < kTableCount; ++t) {
        for (const Row& row : rows->second[t]) {
          if (same_schema && t == kSearchTable) {
            bind_row(inserts[t], row, row.size() - 1);
            run_once(inserts[t], db);
            sqlite3_bind_int64(search_rows, 1, sqlite3_last_insert_rowid(db));
            sqlite3_bind_text(search_rows, 2, row[3]->data(), static_cast<int>(row[3]->size()),
                              SQLITE_STATIC);
            const std::optional<std::string>& graph = row.back();
            if (graph) {
              sqlite3_bind_text(search_rows, 3, graph->data(), static_cast<int>(graph->size()),
                                SQLITE_STATIC);
            } else {
              sqlite3_bind_null(search_rows, 3);
            }
            run_once(search_rows, db);
            continue;
          }
          bind_row(inserts[t], row, row.size());
          run_once(inserts[t], db);
        }
      }
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  }
  for (sqlite3_stmt* statement : inserts) sqlite3_finalize(statement);
  sqlite3_finalize(search_rows);
}

// A complete index per size for the catch-up, kept between the benchmark's runs. The rebuild
// benchmarks use the same database file, so they let go of it first.
std::map<ProjectSize, std::shared_ptr<index::ProjectIndex>>& complete_indexes() {
  static std::map<ProjectSize, std::shared_ptr<index::ProjectIndex>> made;
  return made;
}

index::ProjectIndex& complete_index(const Fixture& f) {
  auto& slot = complete_indexes()[f.project->size];
  if (!slot) slot = rebuilt_index(*f.project);
  return *slot;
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
    floor_inserts(db, f, false);
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(f.project->walked.size());
}

void BM_RebuildSameSchema(benchmark::State& state, ProjectSize size) {
  const Fixture& f = fixture(size);
  TempFolder scratch;
  for (auto _ : state) {
    state.PauseTiming();
    remove_database(index::database_path(scratch.path()));
    std::optional<index::Database> db;
    if (auto opened = index::open_index(scratch.path())) {
      db.emplace(std::move(*opened));
    } else {
      fail(opened.error().to_text());
    }
    state.ResumeTiming();
    floor_inserts(db->handle(), f, true);
    state.PauseTiming();
    db.reset();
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
    auto project_index = std::make_shared<index::ProjectIndex>(std::move(*database));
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

// The floor of the catch-up: the recorded revisions in one statement, and one stat per recorded
// file, on the complete index's own connection.
void BM_CatchUpFloor(benchmark::State& state, ProjectSize size) {
  const Fixture& f = fixture(size);
  auto db = complete_index(f).lock();
  if (!db) fail(db.error().to_text());
  sqlite3* handle = (*db)->handle();
  sqlite3_stmt* recorded = nullptr;
  check(sqlite3_prepare_v3(handle, "SELECT path, revision FROM files", -1,
                           SQLITE_PREPARE_PERSISTENT, &recorded, nullptr),
        handle);
  const std::string root = f.project->root.string() + "/";
  std::string path = root;
  std::size_t files = 0;
  for (auto _ : state) {
    files = 0;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(recorded)) == SQLITE_ROW) {
      const auto* relative = reinterpret_cast<const char*>(sqlite3_column_text(recorded, 0));
      const auto* revision = sqlite3_column_text(recorded, 1);
      benchmark::DoNotOptimize(revision);
      path.resize(root.size());
      path += relative;
      struct stat status {};
      if (::stat(path.c_str(), &status) != 0) fail("cannot stat " + path);
      benchmark::DoNotOptimize(status);
      ++files;
    }
    check(rc, handle);
    sqlite3_reset(recorded);
  }
  sqlite3_finalize(recorded);
  if (files != f.absolute.size()) fail("the complete index does not record every walked file");
  state.counters["files"] = static_cast<double>(files);
}

void BM_CatchUpReconcile(benchmark::State& state, ProjectSize size) {
  const Fixture& f = fixture(size);
  index::ProjectIndex& project_index = complete_index(f);
  for (auto _ : state) {
    auto report = index::ingest::reconcile(project_index, f.project->root);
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

void print_line(const FiguresReporter::Times& times, const char* measure, ProjectSize size,
                const char* ours, const char* floor) {
  auto a = times.find(name(ours, size));
  auto b = times.find(name(floor, size));
  if (a == times.end() || b == times.end()) return;
  print_ratio_line(measure, size, a->second, b->second);
}

}  // namespace
}  // namespace storloom::bench

int main(int argc, char** argv) {
  using namespace storloom::bench;
  const std::vector<ProjectSize> sizes =
      take_sizes(argc, argv, {ProjectSize::kSmall, ProjectSize::kMedium, ProjectSize::kLarge});
  // Every rebuild runs before every catch-up: they share the project's index file. A rebuild of
  // the large project takes seconds, so its sides run for a few seconds each to be repeated.
  int rebuild_ms = 3000;
  take_count(argc, argv, "rebuild-ms", rebuild_ms);
  const double rebuild_seconds = rebuild_ms / 1000.0;
  for (ProjectSize size : sizes) {
    benchmark::RegisterBenchmark(name("rebuild/bare", size).c_str(), BM_RebuildBare, size)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(rebuild_seconds);
    benchmark::RegisterBenchmark(name("rebuild/same-schema", size).c_str(), BM_RebuildSameSchema,
                                 size)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(rebuild_seconds);
    benchmark::RegisterBenchmark(name("rebuild/reconcile", size).c_str(), BM_RebuildReconcile, size)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(rebuild_seconds);
  }
  for (ProjectSize size : sizes) {
    benchmark::RegisterBenchmark(name("catch-up/floor", size).c_str(), BM_CatchUpFloor, size)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(name("catch-up/reconcile", size).c_str(), BM_CatchUpReconcile,
                                 size)
        ->Unit(benchmark::kMicrosecond);
  }
  return run_benchmarks(argc, argv, [&](const FiguresReporter::Times& times) {
    std::printf("\n");
    for (ProjectSize size : sizes) {
      print_line(times, "rebuild", size, "rebuild/reconcile", "rebuild/same-schema");
      print_line(times, "rebuild-bare", size, "rebuild/reconcile", "rebuild/bare");
    }
    for (ProjectSize size : sizes) {
      print_line(times, "catch-up", size, "catch-up/reconcile", "catch-up/floor");
    }
  });
}
