// One save of a script as the window makes it (the write lock, the revision check, canonical
// JSON, the atomic write with its flushes, the index update in one transaction) against the
// floor of that work: the same bytes written to a temporary file, flushed with fsync and
// renamed over the target, in the same run. The figure is the ratio of the two.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "commands/documents.h"
#include "fs/canonical_json.h"
#include "index/open_index.h"
#include "json/json.h"
#include "state/app_state.h"

namespace storloom::bench {
namespace {

namespace stdfs = std::filesystem;

// A script of `lines` dialogue lines, about 80 bytes each.
json::Value script(int lines, int round) {
  json::Value body = json::Value::array();
  for (int i = 0; i < lines; ++i) {
    body.push_back({{"cue", "MARA"},
                    {"id", "line-" + std::to_string(i)},
                    {"text", "The tide comes in at dusk, round " + std::to_string(round) + "."}});
  }
  return {{"id", "intro"}, {"kind", "script"}, {"lines", std::move(body)}, {"title", "Intro"}};
}

void BM_GuardedSave(benchmark::State& run) {
  const TempFolder folder;
  const stdfs::path& root = folder.path();
  auto database = index::open_index(root);
  if (!database) std::abort();
  state::AppState app;
  auto index = std::make_shared<state::ProjectIndex>(std::move(*database));
  if (!app.replace_session(std::make_unique<state::ProjectSession>(root, index))) std::abort();
  std::optional<std::string> revision;
  int round = 0;
  for (auto _ : run) {
    auto receipt =
        commands::save_doc(app, script(static_cast<int>(run.range(0)), ++round), revision);
    if (!receipt) std::abort();
    revision = receipt->revision;
  }
  (void)app.replace_session(nullptr);
}

void BM_BareAtomicWrite(benchmark::State& run) {
  const TempFolder folder;
  const stdfs::path& root = folder.path();
  const stdfs::path target = root / "intro.script.json";
  const stdfs::path temporary = root / ".intro.tmp";
  int round = 0;
  for (auto _ : run) {
    const std::string text = fs::to_pretty_json(script(static_cast<int>(run.range(0)), ++round));
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
      std::abort();
    }
  }
}

BENCHMARK(BM_GuardedSave)->Arg(20)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareAtomicWrite)->Arg(20)->Arg(500)->Unit(benchmark::kMicrosecond);

// The console report, and then per script size the time of one guarded save over the time of
// one bare write.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const std::string name = run.benchmark_name();
      const std::size_t slash = name.find('/');
      const std::string size = slash == std::string::npos ? "" : name.substr(slash + 1);
      const double per_iteration = run.real_accumulated_time / static_cast<double>(run.iterations);
      (name.starts_with("BM_GuardedSave") ? guarded_ : bare_)[size] = per_iteration;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [size, guarded] : guarded_) {
      auto bare = bare_.find(size);
      if (bare == bare_.end() || bare->second <= 0) continue;
      std::printf("guarded save / bare atomic write, %s lines: %.2f\n", size.c_str(),
                  guarded / bare->second);
    }
  }

 private:
  std::map<std::string, double> guarded_;
  std::map<std::string, double> bare_;
};

}  // namespace
}  // namespace storloom::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  storloom::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
