// The versions store on a generated project (default: the huge one, about 10,000 files), each
// against a floor measured in the same run:
//
//   status/status-floor       saves::status of a project published and unchanged since, its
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
// (git-commit); their lines are "ratio status-vs-git" and "ratio publish-vs-git".
//
// Run: versions_bench [--sizes=huge] [--benchmark_filter=...]; publish beside another program's
// large write: versions_bench --benchmark_filter='^publish/' --beside-mib=1024.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "crypto/sha256.h"
#include "fs/atomic_file.h"
#include "fs/file_ops.h"
#include "fs/regular_file.h"
#include "index/open_index.h"
#include "paths/project_walks.h"
#include "paths/units.h"
#include "saves/publish.h"
#include "state/app_state.h"
#include "state/project_session.h"
#include "versions/scan.h"

namespace storloom::bench {
namespace {

namespace stdfs = std::filesystem;

// The author every benchmark version records.
const json::Value kActor{{"displayName", "bench"}, {"userId", "bench"}};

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
  if (!saves::publish(s.app_state, s.units, "Everything", kActor)) fail("publish failed");
}

void BM_Status(benchmark::State& state, ProjectSize size) {
  Seated& s = made_for<Seated>(size);
  publish_once(s);
  if (!saves::status(s.app_state)) fail("status failed");
  for (auto _ : state) {
    auto answer = saves::status(s.app_state);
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
  if (!saves::status(s.app_state)) fail("status failed");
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

// --beside-mib=N: each publish runs while another writer puts N MiB into one file of the same file
// system and flushes it at the end, as `dd if=/dev/zero bs=1M count=N conv=fsync,notrunc` would.
int beside_mib = 0;

// The other writer, on a thread of its own; timing resumes once it has written 64 MiB (or all).
class BesideWrite {
 public:
  explicit BesideWrite(const stdfs::path& file)
      : thread_([this, file] {
          const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
          if (fd < 0) fail("cannot open the other writer's file");
          const std::string chunk(1 << 20, 'x');
          for (int i = 0; i < beside_mib; ++i) {
            if (fs::write_all(fs::file_ops(), fd, chunk)) fail("the other writer failed");
            written_ = i + 1;
          }
          if (::fsync(fd) != 0) fail("the other writer's flush failed");
          ::close(fd);
        }) {
    while (written_ < std::min(beside_mib, 64)) std::this_thread::yield();
  }
  ~BesideWrite() { thread_.join(); }

 private:
  std::atomic<int> written_ = 0;
  std::thread thread_;
};

void BM_Publish(benchmark::State& state, ProjectSize size) {
  Seated& s = made_for<Seated>(size);
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(s.project->root / "versions");
    std::optional<BesideWrite> beside;
    if (beside_mib > 0) beside.emplace(s.project->folder.path() / "beside");
    state.ResumeTiming();
    if (!saves::publish(s.app_state, s.units, "Everything", kActor)) fail("publish failed");
    state.PauseTiming();
    beside.reset();
    state.ResumeTiming();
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
  take_count(argc, argv, "beside-mib", beside_mib);
  return run_pairs(argc, argv, {ProjectSize::kHuge},
                   {{"status", BM_Status, "status-floor", BM_StatusFloor},
                    {"cold-scan", BM_ColdScan, "hash-floor", BM_HashFloor},
                    {"publish", BM_Publish, "durable-copy", BM_DurableCopy},
                    {"status", BM_Status, "git-status", BM_GitStatus, "status-vs-git"},
                    {"publish", BM_Publish, "git-commit", BM_GitCommit, "publish-vs-git"}});
}
