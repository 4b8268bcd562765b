// The studio's files on generated projects (default: medium and large), each against a floor
// measured in the same run:
//
//   apply     storloom_studio_apply's body bringing in every project file (each write guarded by
//             the oid on disk, each file agreed without an oid, the index updated from the texts
//             written in chunks of files, the record rewritten), against fs::write_atomic of the
//             same bytes to the same paths of a copy of the project;
//   clone     storloom_studio_clone of every project file into a new empty folder (the folder
//             dialog answered by a script), against fs::write_atomic of the same bytes into a new
//             empty folder;
//   changes   a repeated full storloom_studio_changes (its scan cache warm, a few files changed,
//             added and removed since the agreement), against an lstat of every entry of the
//             tree. Changes runs on the main thread: its time is what the window waits.
//
// Each iteration runs one round of ours and one of the floor, taking turns at going first, so
// that both meet the same state of a disk whose flushes may be slowed by other programs. Google
// Benchmark's table shows ours; the lines at the end put each beside its floor. Every round of
// apply brings in the other of two contents of every file (the project's and the same files
// generated from another seed), so that each write has bytes to change.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "crypto/sha256.h"
#include "framework/app.h"
#include "fs/atomic_file.h"
#include "fs/regular_file.h"
#include "json/json.h"
#include "platform/scripted_dialogs.h"
#include "state/app_state.h"
#include "state/project_session.h"
#include "state/write_lock.h"
#include "studio/apply.h"
#include "studio/changes.h"
#include "studio/clone.h"
#include "studio/project_files.h"
#include "studio/record.h"

namespace storloom::bench {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Project-relative path to text.
using Texts = std::map<std::string, std::string>;

std::string read_text(const stdfs::path& file) {
  auto bytes = fs::read_regular(file);
  if (!bytes) fail("could not read " + file.string());
  return std::move(*bytes);
}

std::string oid_of(std::string_view text) {
  auto oid = crypto::sha256_hex(text);
  if (!oid) fail("could not hash");
  return std::move(*oid);
}

// The generated files a studio may touch, with their texts.
Texts studio_texts(const stdfs::path& root, const std::vector<std::string>& files) {
  Texts texts;
  for (const std::string& file : files) {
    if (studio::is_project_file(file)) texts[file] = read_text(root / file);
  }
  return texts;
}

// Every file agreed at the text's oid.
studio::Record agreement(const Texts& texts) {
  studio::Record record{"https://studio.example", "bench", {}, {}};
  for (const auto& [path, text] : texts) record.files[path] = {"r0", oid_of(text)};
  return record;
}

// A project seated as the open project of its own AppState, as the commands find it.
struct Seated {
  std::unique_ptr<GeneratedProject> project;
  state::AppState app_state;

  explicit Seated(ProjectSize size) : project(make_project(size)) {
    auto index = rebuilt_index(*project);
    if (!app_state.replace_session(std::make_unique<state::ProjectSession>(project->root, index))) {
      fail("could not seat the project");
    }
  }
};

// The apply pair: ours on a seated project with an agreement, the floor on a copy of its files.
struct Applying {
  Seated seated;
  std::unique_ptr<GeneratedProject> copy;
  // contents[0] is what the generator wrote, contents[1] the same files from another seed.
  Texts contents[2];
  // requests[k] brings in contents[k], each write guarded by the oid of the other content.
  studio::ApplyRequest requests[2];
  int on_disk = 0;
  int copy_on_disk = 0;

  explicit Applying(ProjectSize size) : seated(size), copy(make_project(size)) {
    const stdfs::path& root = seated.project->root;
    contents[0] = studio_texts(root, seated.project->files);
    const TempFolder other;
    const stdfs::path other_root = other.path() / "project";
    contents[1] = studio_texts(other_root, generate_project(other_root, shape_of(size), kSeed + 1));
    if (contents[1].size() != contents[0].size()) fail("the two contents differ in their files");
    if (!studio::write_record(root, agreement(contents[0]))) fail("could not write studio.json");
    for (int k = 0; k < 2; ++k) {
      for (const auto& [path, text] : contents[k]) {
        const std::string guard = oid_of(contents[1 - k].at(path));
        requests[k].write.push_back({{"path", path}, {"text", text}, {"ifOid", guard}});
        requests[k].agree.push_back({{"path", path}, {"revision", "r" + std::to_string(k)}});
      }
    }
  }
};

double seconds_since(Clock::time_point begun) {
  return std::chrono::duration<double>(Clock::now() - begun).count();
}

double apply_round(ProjectSize size) {
  Applying& a = made_for<Applying>(size);
  const int next = 1 - a.on_disk;
  const auto begun = Clock::now();
  std::expected<studio::Applied, CommandError> applied;
  {
    auto held = state::hold_write_lock();
    applied = state::with_open_session(
        a.seated.app_state,
        [&](state::ProjectSession& session) -> std::expected<studio::Applied, CommandError> {
          return studio::apply_changes(session.root(), *session.index(), a.requests[next]);
        });
  }
  const double took = seconds_since(begun);
  if (!applied) fail("apply failed: " + applied.error().to_text());
  if (applied->answer.at("written") != a.contents[next].size()) fail("apply skipped files");
  a.on_disk = next;
  return took;
}

double apply_floor_round(ProjectSize size) {
  Applying& a = made_for<Applying>(size);
  const int next = 1 - a.copy_on_disk;
  const auto begun = Clock::now();
  for (const auto& [path, text] : a.contents[next]) {
    if (!fs::write_atomic(a.copy->root / path, text)) fail("write failed");
  }
  a.copy_on_disk = next;
  return seconds_since(begun);
}

// The clone pair: the request of every file of the project, and an app whose folder dialog
// answers the new folder of each round.
struct Cloning {
  TempFolder folder;
  std::shared_ptr<platform::ScriptedDialogs> dialogs =
      std::make_shared<platform::ScriptedDialogs>();
  framework::App app{framework::AppFolders::under(folder.path() / "app"), dialogs};
  Texts texts;
  studio::CloneRequest request;

  explicit Cloning(ProjectSize size) {
    const GeneratedProject& project = shared_project(size);
    texts = studio_texts(project.root, project.files);
    request.server = "https://studio.example";
    request.project_id = "bench";
    for (const auto& [path, text] : texts) {
      request.files.push_back({{"path", path}, {"text", text}});
      request.agree.push_back({{"path", path}, {"revision", "r0"}});
    }
  }

  // An empty folder for the next round, the last round's removed.
  stdfs::path fresh_folder() {
    const stdfs::path target = folder.path() / "target";
    stdfs::remove_all(target);
    stdfs::create_directory(target);
    return target;
  }
};

double clone_round(ProjectSize size) {
  Cloning& c = made_for<Cloning>(size);
  c.dialogs->add_folder_answer(c.fresh_folder());
  const auto begun = Clock::now();
  auto answer = studio::clone_project(c.app, c.request);
  const double took = seconds_since(begun);
  if (!answer || answer->is_null()) fail("clone failed");
  return took;
}

double clone_floor_round(ProjectSize size) {
  Cloning& c = made_for<Cloning>(size);
  const stdfs::path target = c.fresh_folder();
  const auto begun = Clock::now();
  for (const auto& [path, text] : c.texts) {
    if (!fs::write_atomic(target / path, text)) fail("write failed");
  }
  return seconds_since(begun);
}

// The changes pair: a seated project agreed with the studio, then changed here a little.
struct Changing {
  // Ten files changed, two removed and two added.
  static constexpr std::size_t kExpected = 14;
  Seated seated;

  explicit Changing(ProjectSize size) : seated(size) {
    const stdfs::path& root = seated.project->root;
    const Texts texts = studio_texts(root, seated.project->files);
    if (!studio::write_record(root, agreement(texts))) fail("could not write studio.json");
    int changed = 0;
    for (const auto& [path, text] : texts) {
      if (!path.starts_with("entities/character/")) continue;
      if (changed < 10) {
        if (!fs::write_atomic(root / path, text + "\n")) fail("write failed");
      } else if (changed < 12) {
        stdfs::remove(root / path);
      } else {
        break;
      }
      ++changed;
    }
    for (int i = 0; i < 2; ++i) {
      const std::string added = "scripts/added" + std::to_string(i) + ".script.json";
      if (!fs::write_atomic(root / added, "{\"id\": \"added\"}")) fail("write failed");
    }
    if (!changes()) fail("changes failed");
  }

  std::expected<json::Value, CommandError> changes() {
    return state::with_open_project(seated.app_state, [](const stdfs::path& root) {
      return studio::local_changes(root, std::nullopt);
    });
  }
};

double changes_round(ProjectSize size) {
  Changing& c = made_for<Changing>(size);
  const auto begun = Clock::now();
  auto answer = c.changes();
  const double took = seconds_since(begun);
  if (!answer || answer->at("changes").size() != Changing::kExpected) fail("changes went wrong");
  return took;
}

double stat_walk_round(ProjectSize size) {
  Changing& c = made_for<Changing>(size);
  const auto begun = Clock::now();
  for (const auto& entry : stdfs::recursive_directory_iterator(c.seated.project->root)) {
    struct stat status {};
    benchmark::DoNotOptimize(::lstat(entry.path().c_str(), &status));
  }
  return seconds_since(begun);
}

// A measure and its floor, one round of each.
struct Pair {
  const char* measure;
  double (*ours)(ProjectSize);
  double (*floor)(ProjectSize);
};

constexpr Pair kPairs[] = {
    {"apply", apply_round, apply_floor_round},
    {"clone", clone_round, clone_floor_round},
    {"changes", changes_round, stat_walk_round},
};

// The floor's mean seconds per round of each benchmark's last run, by its name.
std::map<std::string, double> floors;

// Each iteration runs a round of ours and a round of the floor, in turns first, so that both see
// the same state of the disk; the iteration's time is ours, the floor's mean is kept aside.
void BM_Pair(benchmark::State& state, const Pair& pair, ProjectSize size, const std::string& name) {
  double floor_total = 0;
  for (auto _ : state) {
    const bool floor_first = state.iterations() % 2 == 1;
    if (floor_first) floor_total += pair.floor(size);
    state.SetIterationTime(pair.ours(size));
    if (!floor_first) floor_total += pair.floor(size);
  }
  floors[name] = floor_total / static_cast<double>(state.iterations());
}

}  // namespace
}  // namespace storloom::bench

int main(int argc, char** argv) {
  using namespace storloom::bench;
  const std::vector<ProjectSize> sizes =
      take_sizes(argc, argv, {ProjectSize::kMedium, ProjectSize::kLarge});
  auto name = [](const Pair& pair, ProjectSize size) {
    return std::string(pair.measure) + "/" + name_of(size);
  };
  for (ProjectSize size : sizes) {
    for (const Pair& pair : kPairs) {
      benchmark::RegisterBenchmark(name(pair, size).c_str(), BM_Pair, pair, size, name(pair, size))
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  return run_benchmarks(argc, argv, [&](const FiguresReporter::Times& times) {
    std::printf("\n");
    for (ProjectSize size : sizes) {
      for (const Pair& pair : kPairs) {
        auto ours = times.find(name(pair, size));
        auto floor = floors.find(name(pair, size));
        if (ours == times.end() || floor == floors.end()) continue;
        print_ratio_line(pair.measure, size, ours->second, floor->second);
      }
    }
  });
}
