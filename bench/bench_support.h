// What the benchmark programs share: scratch folders, generated projects and their rebuilt
// indexes, the project sizes chosen on the command line, a console reporter that prints each
// program's figures after Google Benchmark's table, and percentiles.
//
// Single-threaded set-up code: the cached projects are made on first use and live until exit.
// A failure during set-up ends the program (a benchmark has no one to answer a failure to).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "index/project_index.h"
#include "support/project_generator.h"

namespace storloom::bench {

using testing::generate_project;
using testing::name_of;
using testing::ProjectShape;
using testing::ProjectSize;
using testing::shape_of;
using testing::vocabulary;

inline constexpr std::uint64_t kSeed = 20261216;

// Prints "bench: {what}" to stderr and aborts.
[[noreturn]] void fail(std::string_view what);

// A fresh folder below the system's temporary folder (canonical path), removed with everything
// in it when the handle ends.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Removes an SQLite database file with its "-wal" and "-shm" companions, when present.
void remove_database(const std::filesystem::path& file);

// A generated project in a scratch folder: `root` is `<scratch>/project`.
struct GeneratedProject {
  TempFolder folder;
  std::filesystem::path root;
  ProjectSize size = ProjectSize::kSmall;
  // Every generated file, sorted project-relative paths.
  std::vector<std::string> files;
  // The files the catch-up pass walks (under entities/, graphs/ and scripts/), in the same order.
  std::vector<std::string> walked;
};

// A new project of that size from kSeed, owned by the caller (for benchmarks that change it).
std::unique_ptr<GeneratedProject> make_project(ProjectSize size);
// One project per size for the whole run, made on first use. Callers must not change its files.
const GeneratedProject& shared_project(ProjectSize size);

// One T per size for the whole run, made as T(size) on first use.
template <class T>
T& made_for(ProjectSize size) {
  static std::map<ProjectSize, std::unique_ptr<T>> made;
  std::unique_ptr<T>& slot = made[size];
  if (!slot) slot = std::make_unique<T>(size);
  return *slot;
}

// The project's index (`index::open_index(root)`) made anew and filled by a full pass of the real
// `index::ingest::reconcile`. Ends the program when any file failed.
std::shared_ptr<index::ProjectIndex> rebuilt_index(const GeneratedProject& project);

// Takes "--sizes=small,medium,large,huge,xl" (any of them, comma-separated) out of the arguments,
// so that Google Benchmark does not see it; `defaults` when it is absent. A bad list ends the
// program with exit code 2.
std::vector<ProjectSize> take_sizes(int& argc, char** argv, std::vector<ProjectSize> defaults);

// Takes "--NAME=N" out of the arguments (N positive; anything else ends the program), leaving
// `value` as it was when the flag is absent.
void take_count(int& argc, char** argv, std::string_view name, int& value);

// The nearest-rank percentile (`fraction` in 0..1) of the samples; 0 for none.
double percentile(std::vector<double> samples, double fraction);

// Google Benchmark's console table, then `finish` with the mean wall time per iteration, in
// seconds, of every benchmark run by its registered name (the name given to RegisterBenchmark).
class FiguresReporter : public benchmark::ConsoleReporter {
 public:
  using Times = std::map<std::string, double>;
  explicit FiguresReporter(std::function<void(const Times&)> finish) : finish_(std::move(finish)) {}

  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  std::function<void(const Times&)> finish_;
  Times times_;
};

// The one form every measure compared with its floor is printed in, so that runs can be compared:
// "ratio <measure> <size>: ours <ms> ms, floor <ms> ms, <ratio>", the times with one decimal, or
// three when either is below 10 ms. Nothing when the floor is not positive.
void print_ratio_line(std::string_view measure, ProjectSize size, double ours_seconds,
                      double floor_seconds);
// The same line for a measure whose size is no project size ("100-units").
void print_ratio_line(std::string_view measure, std::string_view size, double ours_seconds,
                      double floor_seconds);

// Runs the registered benchmarks with a FiguresReporter; answers main's exit code.
int run_benchmarks(int argc, char** argv,
                   std::function<void(const FiguresReporter::Times&)> finish);

// One measure of ours beside the baseline it is compared with, each run on a generated project.
struct BenchPair {
  const char* ours;
  void (*ours_body)(benchmark::State&, ProjectSize);
  const char* baseline;
  void (*baseline_body)(benchmark::State&, ProjectSize);
  // The measure's name in its ratio line; `ours` when none.
  const char* measure = nullptr;
};

// Registers every benchmark of the pairs once (a measure of ours may be in several pairs) for each
// size taken from the arguments (`defaults` without --sizes=), runs them, and prints each pair's
// ratio line per size (print_ratio_line); answers main's exit code.
int run_pairs(int argc, char** argv, std::vector<ProjectSize> defaults,
              const std::vector<BenchPair>& pairs);

}  // namespace storloom::bench
