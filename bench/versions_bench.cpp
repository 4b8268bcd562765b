// The versions store on a generated project (default: the huge one, about 10,000 files), each
// against a baseline measured in the same run, git on its default settings:
//
//   status/git-status         commands::status with a warm scan cache, against `git status` on
//                             the same tree committed, its index warm;
//   cold-scan/hash-floor      versions::scan_project without a scan cache, against a bare
//                             streamed SHA-256 of every project file;
//   publish/git-commit        the first publish of every unit, against `git add -A && git commit
//                             -q` in a fresh repository of the same tree.
//
// The figures at the end are the three ratios per size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "commands/version_publish.h"
#include "crypto/sha256.h"
#include "index/open_index.h"
#include "paths/project_walks.h"
#include "paths/units.h"
#include "state/app_state.h"
#include "state/project_session.h"
#include "versions/scan.h"

namespace storloom::bench {
namespace {

namespace stdfs = std::filesystem;

// A project of one size seated as the open project of its own AppState, with a git repository
// beside it (outside the tree) for the baselines.
struct Seated {
  std::unique_ptr<GeneratedProject> project;
  state::AppState app_state;
  std::vector<json::Value> units;
  std::string git;

  explicit Seated(ProjectSize size) : project(make_project(size)) {
    auto database = index::open_index(project->root);
    if (!database) fail("could not open the index");
    auto index = std::make_shared<index::ProjectIndex>(std::move(*database));
    if (!app_state.replace_session(std::make_unique<state::ProjectSession>(project->root, index))) {
      fail("could not seat the project");
    }
    for (const std::string& file : project->files) {
      if (auto unit = paths::unit_for_path(file)) units.push_back(*unit);
    }
    git = "git -c user.name=bench -c user.email=bench@example.test --git-dir='" +
          (project->folder.path() / "status.git").string() + "' --work-tree='" +
          project->root.string() + "' ";
    init_repository(project->folder.path() / "status.git");
    shell(git + "add -A && " + git + "commit -q -m bench");
  }

  static void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) fail("failed: " + command);
  }

  // A new repository at `git_dir` (its work tree given on each call) that leaves the index
  // folder and the versions store out.
  static void init_repository(const stdfs::path& git_dir) {
    shell("git --git-dir='" + git_dir.string() + "' init -q && mkdir -p '" + git_dir.string() +
          "/info' && printf '.storloom/\\nversions/\\n' >> '" + git_dir.string() +
          "/info/exclude'");
  }
};

void BM_Status(benchmark::State& state, ProjectSize size) {
  Seated& s = made_for<Seated>(size);
  if (!commands::status(s.app_state)) fail("status failed");
  for (auto _ : state) {
    auto answer = commands::status(s.app_state);
    if (!answer) fail("status failed");
    benchmark::DoNotOptimize(answer);
  }
}

void BM_GitStatus(benchmark::State& state, ProjectSize size) {
  Seated& s = made_for<Seated>(size);
  const std::string command = s.git + "status --porcelain > /dev/null";
  Seated::shell(command);
  for (auto _ : state) Seated::shell(command);
}

void BM_ColdScan(benchmark::State& state, ProjectSize size) {
  Seated& s = made_for<Seated>(size);
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove(versions::scan_cache_path(s.project->root));
    state.ResumeTiming();
    if (!versions::scan_project(s.project->root)) fail("scan failed");
  }
}

void BM_HashFloor(benchmark::State& state, ProjectSize size) {
  Seated& s = made_for<Seated>(size);
  for (auto _ : state) {
    for (const std::string& file : s.project->files) {
      auto oid = crypto::sha256_file_hex(s.project->root / file);
      if (!oid) fail("hash failed");
      benchmark::DoNotOptimize(oid);
    }
  }
}

void BM_Publish(benchmark::State& state, ProjectSize size) {
  Seated& s = made_for<Seated>(size);
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(s.project->root / "versions");
    state.ResumeTiming();
    if (!commands::publish(s.app_state, s.units, "Everything")) fail("publish failed");
  }
}

void BM_GitCommit(benchmark::State& state, ProjectSize size) {
  Seated& s = made_for<Seated>(size);
  const stdfs::path repository = s.project->folder.path() / "commit.git";
  const std::string git = "git -c user.name=bench -c user.email=bench@example.test --git-dir='" +
                          repository.string() + "' --work-tree='" + s.project->root.string() + "' ";
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(repository);
    Seated::init_repository(repository);
    state.ResumeTiming();
    Seated::shell(git + "add -A && " + git + "commit -q -m bench");
  }
}

}  // namespace
}  // namespace storloom::bench

int main(int argc, char** argv) {
  using namespace storloom::bench;
  return run_pairs(argc, argv, {ProjectSize::kHuge},
                   {{"status", BM_Status, "git-status", BM_GitStatus},
                    {"cold-scan", BM_ColdScan, "hash-floor", BM_HashFloor},
                    {"publish", BM_Publish, "git-commit", BM_GitCommit}});
}
