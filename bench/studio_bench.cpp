// The studio's files on generated projects (default: medium and large), each against a floor
// measured in the same run:
//
//   apply/atomic-writes     storloom_studio_apply's body bringing in every project file (each
//                           write guarded by the oid on disk, each file agreed without an oid,
//                           the index updated per file, the record rewritten), against
//                           fs::write_atomic of the same bytes to the same paths of a copy;
//   clone/atomic-writes     storloom_studio_clone of every project file into a new empty folder
//                           (the folder dialog answered by a script), against fs::write_atomic of
//                           the same bytes into a new empty folder;
//   changes/stat-walk       a repeated full storloom_studio_changes (its scan cache warm, a few
//                           files changed, added and removed since the agreement), against an
//                           lstat of every entry of the tree. Changes runs on the main thread:
//                           its absolute time is what the window waits.
//
// Every round of apply brings in the other of two contents of every file (the project's and the
// same files generated from another seed), so that each write has bytes to change. The figures at
// the end are one ratio line per measure and size.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "commands/write_lock.h"
#include "crypto/sha256.h"
#include "fs/atomic_file.h"
#include "fs/regular_file.h"
#include "json/json.h"
#include "lib/app.h"
#include "platform/scripted_dialogs.h"
#include "state/app_state.h"
#include "state/project_session.h"
#include "studio/apply.h"
#include "studio/changes.h"
#include "studio/clone.h"
#include "studio/project_files.h"
#include "studio/record.h"

namespace storloom::bench {
namespace {

namespace stdfs = std::filesystem;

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

Applying& applying(ProjectSize size) {
  static std::map<ProjectSize, std::unique_ptr<Applying>> made;
  auto& slot = made[size];
  if (!slot) slot = std::make_unique<Applying>(size);
  return *slot;
}

void BM_Apply(benchmark::State& state, ProjectSize size) {
  Applying& a = applying(size);
  for (auto _ : state) {
    const int next = 1 - a.on_disk;
    std::expected<studio::Applied, CommandError> applied;
    {
      auto held = commands::hold_write_lock();
      applied = state::with_open_session(
          a.seated.app_state,
          [&](state::ProjectSession& session) -> std::expected<studio::Applied, CommandError> {
            return studio::apply_changes(session.root(), *session.index(), a.requests[next]);
          });
    }
    if (!applied) fail("apply failed: " + applied.error().to_text());
    if (applied->answer.at("written") != a.contents[next].size()) fail("apply skipped files");
    a.on_disk = next;
  }
}

void BM_ApplyFloor(benchmark::State& state, ProjectSize size) {
  Applying& a = applying(size);
  for (auto _ : state) {
    const int next = 1 - a.copy_on_disk;
    for (const auto& [path, text] : a.contents[next]) {
      if (!fs::write_atomic(a.copy->root / path, text)) fail("write failed");
    }
    a.copy_on_disk = next;
  }
}

// The clone pair: the request of every file of the project, and an app whose folder dialog
// answers the new folder of each round.
struct Cloning {
  TempFolder folder;
  std::shared_ptr<platform::ScriptedDialogs> dialogs =
      std::make_shared<platform::ScriptedDialogs>();
  lib::App app{lib::AppFolders::under(folder.path() / "app"), dialogs};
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

Cloning& cloning(ProjectSize size) {
  static std::map<ProjectSize, std::unique_ptr<Cloning>> made;
  auto& slot = made[size];
  if (!slot) slot = std::make_unique<Cloning>(size);
  return *slot;
}

void BM_Clone(benchmark::State& state, ProjectSize size) {
  Cloning& c = cloning(size);
  for (auto _ : state) {
    state.PauseTiming();
    c.dialogs->add_folder_answer(c.fresh_folder());
    state.ResumeTiming();
    auto answer = studio::clone_project(c.app, c.request);
    if (!answer || answer->is_null()) fail("clone failed");
  }
}

void BM_CloneFloor(benchmark::State& state, ProjectSize size) {
  Cloning& c = cloning(size);
  for (auto _ : state) {
    state.PauseTiming();
    const stdfs::path target = c.fresh_folder();
    state.ResumeTiming();
    for (const auto& [path, text] : c.texts) {
      if (!fs::write_atomic(target / path, text)) fail("write failed");
    }
  }
}

// The changes pair: a seated project agreed with the studio, then changed here a little.
struct Changing {
  Seated seated;
  std::size_t expected = 0;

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
    expected = 14;
    if (!changes()) fail("changes failed");
  }

  std::expected<json::Value, CommandError> changes() {
    return state::with_open_project(seated.app_state, [](const stdfs::path& root) {
      return studio::local_changes(root, std::nullopt);
    });
  }
};

Changing& changing(ProjectSize size) {
  static std::map<ProjectSize, std::unique_ptr<Changing>> made;
  auto& slot = made[size];
  if (!slot) slot = std::make_unique<Changing>(size);
  return *slot;
}

void BM_Changes(benchmark::State& state, ProjectSize size) {
  Changing& c = changing(size);
  for (auto _ : state) {
    auto answer = c.changes();
    if (!answer || answer->at("changes").size() != c.expected) fail("changes went wrong");
    benchmark::DoNotOptimize(answer);
  }
}

void BM_StatWalk(benchmark::State& state, ProjectSize size) {
  Changing& c = changing(size);
  for (auto _ : state) {
    for (const auto& entry : stdfs::recursive_directory_iterator(c.seated.project->root)) {
      struct stat status {};
      benchmark::DoNotOptimize(::lstat(entry.path().c_str(), &status));
    }
  }
}

}  // namespace
}  // namespace storloom::bench

int main(int argc, char** argv) {
  using namespace storloom::bench;
  return run_pairs(argc, argv, {ProjectSize::kMedium, ProjectSize::kLarge},
                   {{"apply", BM_Apply, "apply-atomic-writes", BM_ApplyFloor},
                    {"clone", BM_Clone, "clone-atomic-writes", BM_CloneFloor},
                    {"changes", BM_Changes, "stat-walk", BM_StatWalk}});
}
