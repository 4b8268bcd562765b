// Reading and restoring versions, each against a baseline measured in the same run:
//
//   readers/journal-floor   history, version and compare over a journal of --entries entries
//                           (10,000 by default), against reading and parsing that journal bare.
//                           The readers run on the main thread, so their absolute times are
//                           printed too: a stall over 50 ms there would move them off it.
//   restore/atomic-writes   a restore of --units units (100 by default), against as many bare
//                           atomic writes (each flushed) of the same bytes.
//
// Each pair ends in one line "ratio <ours> <N>-entries|<N>-units: ours <ms> ms, floor <ms> ms,
// <ours / floor>". Run: restore_bench --units=100 --benchmark_filter='restore|atomic'.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "fs/atomic_file.h"
#include "json/json.h"
#include "versions/journal.h"
#include "versions/objects.h"
#include "versions/operations.h"
#include "versions/readers.h"

namespace storloom::bench {
namespace {

namespace stdfs = std::filesystem;

int entries_wanted = 10'000;
int units_wanted = 100;

std::string script_path(int i) { return "scripts/s" + std::to_string(i) + ".script.json"; }
std::string script_text(int i, int round) {
  return "{\"id\": \"s" + std::to_string(i) + "\", \"round\": " + std::to_string(round) + "}";
}

// A journal of entries_wanted versions, each changing one of 50 scripts.
struct Journal {
  TempFolder folder;
  stdfs::path versions = folder.path() / "project" / "versions";
  std::string middle;
  json::Value unit{{"kind", "script"}, {"script", "s7"}};

  Journal() {
    // The versions store opens its objects beneath the project folder, which must exist.
    stdfs::create_directory(versions.parent_path());
    std::optional<std::string> parent;
    const json::Value by{{"displayName", "bench"}, {"userId", "bench"}};
    std::string text;
    versions::ObjectBatch objects(versions);
    for (int i = 0; i < entries_wanted; ++i) {
      // Each script takes turns between two contents, so a hundred objects serve every entry.
      auto oid = objects.store(script_text(i % 50, i / 50 % 2));
      if (!oid) fail("could not store an object");
      std::vector<versions::FileChange> changed{{script_path(i % 50), *oid}};
      auto id = versions::version_id(parent, i, by, "Version", changed);
      if (!id) fail("no version id");
      text += versions::entry_line({*id, parent, i, by, "Version", std::move(changed)});
      text += '\n';
      if (i == entries_wanted / 2) middle = *id;
      parent = *id;
    }
    if (!objects.make_durable()) fail("could not store the objects");
    if (!fs::write_atomic(versions / versions::kJournalFile, text)) fail("could not write");
  }
};

Journal& journal() {
  static Journal made;
  return made;
}

void BM_JournalFloor(benchmark::State& state) {
  Journal& j = journal();
  for (auto _ : state) {
    auto entries = versions::read_journal(j.versions);
    if (!entries) fail("journal failed");
    benchmark::DoNotOptimize(entries);
  }
}

void BM_History(benchmark::State& state) {
  Journal& j = journal();
  for (auto _ : state) {
    auto answer = versions::history(j.versions, std::nullopt, std::nullopt);
    if (!answer) fail("history failed");
    benchmark::DoNotOptimize(answer);
  }
}

void BM_Version(benchmark::State& state) {
  Journal& j = journal();
  for (auto _ : state) {
    auto answer = versions::version_changes(j.versions, j.middle);
    if (!answer) fail("version failed");
    benchmark::DoNotOptimize(answer);
  }
}

void BM_Compare(benchmark::State& state) {
  Journal& j = journal();
  for (auto _ : state) {
    auto answer = versions::compare(j.versions, j.middle, j.unit);
    if (!answer) fail("compare failed");
    benchmark::DoNotOptimize(answer);
  }
}

// A project of units_wanted scripts whose one version holds round 0 of each; every iteration
// first rewrites them all to another round, so that a restore has every file to write.
struct Restorable {
  TempFolder folder;
  stdfs::path root = folder.path() / "project";
  stdfs::path versions = root / "versions";
  std::string version;
  int round = 0;

  Restorable() {
    stdfs::create_directory(root);
    std::vector<versions::FileChange> changed;
    for (int i = 0; i < units_wanted; ++i) {
      auto oid = versions::store_object(versions, script_text(i, 0));
      if (!oid) fail("could not store an object");
      changed.push_back({script_path(i), *oid});
    }
    const json::Value by{{"displayName", "bench"}, {"userId", "bench"}};
    version = *versions::version_id(std::nullopt, 0, by, "Version", changed);
    if (!versions::append_json_line(
            versions, versions::kJournalFile,
            versions::Entry{version, std::nullopt, 0, by, "Version", std::move(changed)})) {
      fail("could not append");
    }
  }

  void change_all() {
    ++round;
    for (int i = 0; i < units_wanted; ++i) {
      if (!fs::write_atomic(root / script_path(i), script_text(i, round))) fail("write failed");
    }
  }
};

Restorable& restorable() {
  static Restorable made;
  return made;
}

void BM_Restore(benchmark::State& state) {
  Restorable& r = restorable();
  for (auto _ : state) {
    state.PauseTiming();
    r.change_all();
    state.ResumeTiming();
    auto outcome = versions::operations::restore_units(r.root, r.versions, r.version, std::nullopt);
    if (!outcome || outcome->restored.size() != static_cast<std::size_t>(units_wanted)) {
      fail("restore failed");
    }
  }
}

void BM_AtomicWrites(benchmark::State& state) {
  Restorable& r = restorable();
  for (auto _ : state) {
    for (int i = 0; i < units_wanted; ++i) {
      if (!fs::write_atomic(r.root / script_path(i), script_text(i, 0))) fail("write failed");
    }
  }
}

// "ratio <ours> <size>: ..." of bench_support, the size being the run's count of entries or units.
void print(const FiguresReporter::Times& times, const char* ours, const char* floor,
           const std::string& size) {
  auto a = times.find(ours);
  auto b = times.find(floor);
  if (a == times.end() || b == times.end()) return;
  print_ratio_line(ours, size, a->second, b->second);
}

}  // namespace
}  // namespace storloom::bench

int main(int argc, char** argv) {
  using namespace storloom::bench;
  take_count(argc, argv, "entries", entries_wanted);
  take_count(argc, argv, "units", units_wanted);
  struct Named {
    const char* name;
    void (*body)(benchmark::State&);
  };
  for (const Named& run :
       {Named{"journal-floor", BM_JournalFloor}, Named{"readers/history", BM_History},
        Named{"readers/version", BM_Version}, Named{"readers/compare", BM_Compare},
        Named{"restore", BM_Restore}, Named{"atomic-writes", BM_AtomicWrites}}) {
    benchmark::RegisterBenchmark(run.name, run.body)->Unit(benchmark::kMillisecond);
  }
  return run_benchmarks(argc, argv, [&](const FiguresReporter::Times& times) {
    std::printf("\n");
    const std::string entries = std::to_string(entries_wanted) + "-entries";
    print(times, "readers/history", "journal-floor", entries);
    print(times, "readers/version", "journal-floor", entries);
    print(times, "readers/compare", "journal-floor", entries);
    print(times, "restore", "atomic-writes", std::to_string(units_wanted) + "-units");
  });
}
