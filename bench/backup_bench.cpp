// Backup runs on a generated project (default: the huge one, about 10,000 files), each against a
// baseline measured in the same run, on the same file system:
//
//   first-run/cp-a            a first run into an empty backup folder, against `cp -a` of the
//                             project tree;
//   rerun/stat-floor          a run over an unchanged project, against a bare walk that lstats
//                             each project file and its copy;
//   fingerprint/lstat-walk    the periodic check's fingerprint, against a bare walk that lstats
//                             every file.
//
// The figures at the end are the three ratios per size.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/run.h"
#include "bench_support.h"

namespace storloom::bench {
namespace {

namespace stdfs = std::filesystem;
using backup::copy_project;

constexpr const char* kKey = "bench";

struct Prepared {
  std::unique_ptr<GeneratedProject> project;
  stdfs::path backup;
  explicit Prepared(ProjectSize size)
      : project(make_project(size)), backup(project->folder.path() / "drive" / "project") {
    if (copy_project(project->root, backup, kKey, {}).failed != 0) fail("first run failed");
  }
};

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) fail("failed: " + command);
}

void BM_FirstRun(benchmark::State& state, ProjectSize size) {
  Prepared& p = made_for<Prepared>(size);
  const stdfs::path target = p.project->folder.path() / "first";
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(target);
    state.ResumeTiming();
    auto outcome = copy_project(p.project->root, target, kKey, {});
    if (outcome.whole_failed || outcome.failed != 0) fail("run failed");
  }
}

void BM_CpA(benchmark::State& state, ProjectSize size) {
  Prepared& p = made_for<Prepared>(size);
  const stdfs::path target = p.project->folder.path() / "cp";
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(target);
    state.ResumeTiming();
    shell("cp -a '" + p.project->root.string() + "' '" + target.string() + "'");
  }
}

void BM_Rerun(benchmark::State& state, ProjectSize size) {
  Prepared& p = made_for<Prepared>(size);
  for (auto _ : state) {
    auto outcome = copy_project(p.project->root, p.backup, kKey, {});
    if (outcome.failed != 0) fail("rerun failed");
  }
}

void BM_StatFloor(benchmark::State& state, ProjectSize size) {
  Prepared& p = made_for<Prepared>(size);
  for (auto _ : state) {
    for (const std::string& file : p.project->files) {
      struct stat a {
      }, b{};
      benchmark::DoNotOptimize(::lstat((p.project->root / file).c_str(), &a));
      benchmark::DoNotOptimize(::lstat((p.backup / file).c_str(), &b));
    }
  }
}

void BM_Fingerprint(benchmark::State& state, ProjectSize size) {
  Prepared& p = made_for<Prepared>(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(backup::project_fingerprint(p.project->root));
  }
}

void BM_LstatWalk(benchmark::State& state, ProjectSize size) {
  Prepared& p = made_for<Prepared>(size);
  for (auto _ : state) {
    for (const auto& entry : stdfs::recursive_directory_iterator(p.project->root)) {
      struct stat status {};
      benchmark::DoNotOptimize(::lstat(entry.path().c_str(), &status));
    }
  }
}

}  // namespace
}  // namespace storloom::bench

int main(int argc, char** argv) {
  using namespace storloom::bench;
  return run_pairs(argc, argv, {ProjectSize::kHuge},
                   {{"first-run", BM_FirstRun, "cp-a", BM_CpA},
                    {"rerun", BM_Rerun, "stat-floor", BM_StatFloor},
                    {"fingerprint", BM_Fingerprint, "lstat-walk", BM_LstatWalk}});
}
