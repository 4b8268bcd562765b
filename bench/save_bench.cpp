// One save of a script as the window makes it (the write lock, the revision check, canonical
// JSON, the atomic write with its flushes, the index update in one transaction) against the
// floor of that work: the same bytes written to a temporary file, flushed with fsync and
// renamed over the target, in the same run.
//
// The script is saved into a generated project whose index was rebuilt first (--sizes, default
// large; xl is run by hand with --sizes=large,xl), so that the index update works on a table of
// realistic size. It holds 20 or 500 lines in scenes, as the editor writes them, each line about
// 80 bytes. Each save gives the words of one line a change, another line each time (the line
// changed by the save before gets its words back), as saves while someone types do; with
// --every-line each save changes the words of every line instead. The figures at the end: the
// ratio lines of the measures save-20 and save-500 (save-20-every-line and save-500-every-line
// with --every-line).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "fs/canonical_json.h"
#include "json/json.h"
#include "saves/documents.h"
#include "state/app_state.h"

namespace storloom::bench {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLineCounts[] = {20, 500};
constexpr int kLinesPerScene = 20;

json::Value block(const char* type, int line, std::string text) {
  return {{"attrs", {{"id", "line-" + std::to_string(line)}}},
          {"content", json::Value::array({{{"text", std::move(text)}, {"type", "text"}}})},
          {"type", type}};
}

// Whether each save changes every line (--every-line) or one.
bool every_line = false;

// A script of `lines` lines in scenes of kLinesPerScene: a cue, then dialogue and action. The
// words of the round's line, or of every line, carry the round.
json::Value script(int lines, int round) {
  json::Value scenes = json::Value::array();
  // Cues (every third line, from the first) keep their words; the changed line is the k-th of
  // the others.
  const int k = round * 7 % (lines - (lines + 2) / 3);
  const int changed = k / 2 * 3 + 1 + k % 2;
  for (int line = 0; line < lines; ++line) {
    const std::string tail =
        every_line || line == changed ? ", round " + std::to_string(round) + "." : ".";
    if (line % kLinesPerScene == 0) {
      const std::string scene = "intro-s" + std::to_string(line / kLinesPerScene);
      scenes.push_back(
          {{"attrs", {{"id", scene}}}, {"content", json::Value::array()}, {"type", "scene"}});
    }
    json::Value& content = scenes.back()["content"];
    switch (line % 3) {
      case 0:
        content.push_back(block("character", line, "MARA"));
        break;
      case 1:
        content.push_back(
            block("dialogue", line, "The tide comes in at dusk and the boats stay out" + tail));
        break;
      default:
        content.push_back(
            block("action", line, "She folds the chart along its creases and waits" + tail));
    }
  }
  return {{"doc", {{"content", std::move(scenes)}, {"type", "doc"}}},
          {"id", "intro"},
          {"kind", "script"},
          {"title", "Intro"}};
}

// A generated project with its rebuilt index, open as the application's project.
struct Opened {
  std::unique_ptr<GeneratedProject> project;
  std::shared_ptr<index::ProjectIndex> index;
  state::AppState app;

  ~Opened() { (void)app.replace_session(nullptr); }
};

Opened& opened(ProjectSize size) {
  static std::map<ProjectSize, std::unique_ptr<Opened>> made;
  std::unique_ptr<Opened>& slot = made[size];
  if (slot) return *slot;
  slot = std::make_unique<Opened>();
  slot->project = make_project(size);
  slot->index = rebuilt_index(*slot->project);
  if (!slot->app.replace_session(
          std::make_unique<state::ProjectSession>(slot->project->root, slot->index))) {
    fail("cannot open the generated project");
  }
  return *slot;
}

// The mean time of each side over the last run of one pair.
struct PairTimes {
  double guarded = 0;
  double bare = 0;
};

std::map<std::string, PairTimes>& pair_times() {
  static std::map<std::string, PairTimes> kept;
  return kept;
}

void bare_write(const stdfs::path& temporary, const stdfs::path& target, const json::Value& value) {
  const std::string text = fs::to_pretty_json(value);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
    fail("the bare write failed");
  }
}

// Each iteration makes one guarded save and one bare write, taking turns at going first, so that
// the state of the disk and of the file system (how long a flush takes just then, how far the
// search for a free inode has to go) weighs on both sides alike.
void BM_SavePair(benchmark::State& run, ProjectSize size, int lines, std::string name) {
  Opened& project = opened(size);
  const stdfs::path folder = project.project->root / "scripts";
  const stdfs::path target = folder / "floor.bench";
  const stdfs::path temporary = folder / ".floor.bench.tmp";
  std::optional<std::string> revision;
  double guarded = 0;
  double bare = 0;
  std::int64_t round = 0;
  for (auto _ : run) {
    ++round;
    for (int turn = 0; turn < 2; ++turn) {
      const bool guarded_turn = (turn == 0) == (round % 2 == 0);
      const auto start = Clock::now();
      const json::Value value = script(lines, static_cast<int>(round));
      if (guarded_turn) {
        auto receipt = saves::save_doc(project.app, value, revision);
        if (!receipt) fail("the save failed: " + receipt.error().to_text());
        revision = receipt->revision;
      } else {
        bare_write(temporary, target, value);
      }
      (guarded_turn ? guarded : bare) +=
          std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  if (round > 0)
    pair_times()[name] = {guarded / static_cast<double>(round), bare / static_cast<double>(round)};
}

std::string measure(int lines) {
  return "save-" + std::to_string(lines) + (every_line ? "-every-line" : "");
}

std::string name(int lines, ProjectSize size) { return measure(lines) + "/" + name_of(size); }

}  // namespace
}  // namespace storloom::bench

int main(int argc, char** argv) {
  using namespace storloom::bench;
  const std::vector<ProjectSize> sizes = take_sizes(argc, argv, {ProjectSize::kLarge});
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--every-line") {
      every_line = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  for (ProjectSize size : sizes) {
    for (int lines : kLineCounts) {
      const std::string label = name(lines, size);
      benchmark::RegisterBenchmark(label.c_str(), BM_SavePair, size, lines, label)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return run_benchmarks(argc, argv, [&](const FiguresReporter::Times&) {
    std::printf("\n");
    for (ProjectSize size : sizes) {
      for (int lines : kLineCounts) {
        auto found = pair_times().find(name(lines, size));
        if (found == pair_times().end()) continue;
        print_ratio_line(measure(lines), size, found->second.guarded, found->second.bare);
      }
    }
  });
}
