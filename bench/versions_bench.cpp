// The versions store on a generated project (default: the huge one, about 10,000 files), each
// against a floor measured in the same run:
//
//   status/status-floor       commands::status of a project published and unchanged since, its
//                             scan cache warm, against an lstat of every file found by a walk of
//                             the tree plus one atomic write (flushed) of a file as large as the
//                             scan cache (a scan may rewrite it);
//   cold-scan/hash-floor      versions::scan_project without a scan cache, against a bare
//                             streamed SHA-256 of every project file;
//   publish/durable-copy      the first publish of every unit, against copying the same files
//                             into a fresh folder with one flush (fsync) per file and one per
//                             folder: the bare cost of a durable copy.
//
// Each pair ends in one line "ratio <measure> <size>: ours <ms> ms, floor <ms> ms, <ours / floor>".
// git on its default settings is measured beside them, on the same tree, for scale: `git status`
// with a warm index (git-status), and `git add -A && git commit -q` in a fresh repository
// (git-commit); both are printed as "ours / git" lines.
//
// Run: versions_bench [--sizes=huge] [--benchmark_filter=...]; to see publish beside another
// program's large write, run a `dd ... conv=fsync` to the same file system meanwhile with
// --benchmark_filter='^(publish|durable-copy)/'.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "commands/version_publish.h"
#include "crypto/sha256.h"
#include "fs/atomic_file.h"
#include "fs/file_ops.h"
#include "fs/regular_file.h"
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

// Publishes every unit once, so that status finds nothing pending.
void publish_once(Seated& s) {
  if (stdfs::exists(s.project->root / "versions" / "journal.jsonl")) return;
  if (!commands::publish(s.app_state, s.units, "Everything")) fail("publish failed");
}

void BM_Status(benchmark::State& state, ProjectSize size) {
  Seated& s = made_for<Seated>(size);
  publish_once(s);
  if (!commands::status(s.app_state)) fail("status failed");
  for (auto _ : state) {
    auto answer = commands::status(s.app_state);
    if (!answer) fail("status failed");
    benchmark::DoNotOptimize(answer);
  }
}

// lstat of every entry below `folder` but the index folder and the versions store, by a walk.
std::size_t lstat_walk(const stdfs::path& folder) {
  std::size_t files = 0;
  for (auto it = stdfs::recursive_directory_iterator(folder); it != stdfs::end(it); ++it) {
    const std::string name = it->path().filename().string();
    if (it.depth() == 0 && (name == ".storloom" || name == "versions")) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat status {};
    if (::lstat(it->path().c_str(), &status) != 0) fail("lstat failed");
    if (S_ISREG(status.st_mode)) ++files;
  }
  return files;
}

void BM_StatusFloor(benchmark::State& state, ProjectSize size) {
  Seated& s = made_for<Seated>(size);
  publish_once(s);
  if (!commands::status(s.app_state)) fail("status failed");
  const std::string cache(stdfs::file_size(versions::scan_cache_path(s.project->root)), 'x');
  const stdfs::path written = s.project->folder.path() / "floor" / "versions-scan.json";
  for (auto _ : state) {
    benchmark::DoNotOptimize(lstat_walk(s.project->root));
    if (!fs::write_atomic(written, cache)) fail("write failed");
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

// Copies every project file below `to` (its folders made as met), one flush per file, then one
// flush per folder.
void durable_copy(const GeneratedProject& project, const stdfs::path& to) {
  std::set<stdfs::path> folders{to};
  std::string bytes;
  for (const std::string& file : project.files) {
    const stdfs::path target = to / file;
    for (stdfs::path folder = target.parent_path(); !folders.contains(folder);
         folder = folder.parent_path()) {
      folders.insert(folder);
    }
    stdfs::create_directories(target.parent_path());
    auto read = fs::read_regular(project.root / file);
    if (!read) fail("read failed");
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 || fs::write_all(fs::file_ops(), fd, *read) || ::fsync(fd) != 0) {
      fail("copy failed");
    }
    ::close(fd);
  }
  for (const stdfs::path& folder : folders) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) fail("folder flush failed");
    ::close(fd);
  }
}

void BM_DurableCopy(benchmark::State& state, ProjectSize size) {
  Seated& s = made_for<Seated>(size);
  const stdfs::path copy = s.project->folder.path() / "copy";
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(copy);
    state.ResumeTiming();
    durable_copy(*s.project, copy);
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
  struct Named {
    const char* name;
    void (*body)(benchmark::State&, ProjectSize);
  };
  const std::vector<Named> runs = {{"status", BM_Status},
                                   {"status-floor", BM_StatusFloor},
                                   {"git-status", BM_GitStatus},
                                   {"cold-scan", BM_ColdScan},
                                   {"hash-floor", BM_HashFloor},
                                   {"publish", BM_Publish},
                                   {"durable-copy", BM_DurableCopy},
                                   {"git-commit", BM_GitCommit}};
  const std::vector<ProjectSize> sizes = take_sizes(argc, argv, {ProjectSize::kHuge});
  auto name = [](const char* what, ProjectSize size) {
    return std::string(what) + "/" + name_of(size);
  };
  for (ProjectSize size : sizes) {
    for (const Named& run : runs) {
      benchmark::RegisterBenchmark(name(run.name, size).c_str(), run.body, size)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return run_benchmarks(argc, argv, [&](const FiguresReporter::Times& times) {
    std::printf("\n");
    for (ProjectSize size : sizes) {
      for (auto [ours, floor] :
           {std::pair{"status", "status-floor"}, std::pair{"cold-scan", "hash-floor"},
            std::pair{"publish", "durable-copy"}}) {
        auto a = times.find(name(ours, size));
        auto b = times.find(name(floor, size));
        if (a != times.end() && b != times.end()) {
          print_ratio_line(ours, size, a->second, b->second);
        }
      }
      for (auto [ours, git] :
           {std::pair{"status", "git-status"}, std::pair{"publish", "git-commit"}}) {
        print_ratio(times, name(ours, size), name(git, size),
                    std::string(ours) + " / " + git + ", " + name_of(size));
      }
    }
  });
}
