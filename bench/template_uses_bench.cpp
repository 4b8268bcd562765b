// storloom_template_uses on the generated projects chosen with --sizes (default medium,large)
// against the floor of its work, in the same run.
//
// "ours" is the command's body: AppState's project lock taken as the main thread takes it, the
// walk of entities/ and graphs/, every ".json" file read with its revision and parsed by the
// strict reader, the uses counted and the answer object built. "bare" reads the same files
// (listed beforehand, so no walk) whole and parses them with json::parse_strict, counting
// nothing. The figures at the end: per size, the absolute time of ours (the main thread is held
// that long) beside the ratio of the two.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "index/open_index.h"
#include "json/json.h"
#include "pages/templates.h"
#include "state/app_state.h"

namespace storloom::bench {
namespace {

std::string name(const char* what, ProjectSize size) {
  return std::string(what) + "/" + name_of(size);
}

bool counted(const std::string& path) {
  return (path.starts_with("entities/") || path.starts_with("graphs/")) && path.ends_with(".json");
}

void BM_TemplateUses(benchmark::State& run, ProjectSize size) {
  const GeneratedProject& project = shared_project(size);
  auto database = index::open_index(project.root);
  if (!database) fail("the index does not open");
  state::AppState app;
  auto index = std::make_shared<index::ProjectIndex>(std::move(*database));
  if (!app.replace_session(std::make_unique<state::ProjectSession>(project.root, index))) {
    fail("no session");
  }
  for (auto _ : run) {
    // As the command does it: the answer is built while AppState's project lock is held.
    json::Value answer = json::Value::object();
    {
      auto slot = app.project.lock();
      if (!slot || !**slot) fail("no open project");
      auto counts = pages::count_template_uses((**slot)->root());
      if (!counts) fail("the count failed");
      for (const auto& [id, count] : *counts) answer[id] = count;
    }
    if (answer.empty()) fail("no uses counted");
    benchmark::DoNotOptimize(answer);
  }
  (void)app.replace_session(nullptr);
}

void BM_BareParse(benchmark::State& run, ProjectSize size) {
  const GeneratedProject& project = shared_project(size);
  std::vector<std::string> files;
  for (const std::string& path : project.files) {
    if (counted(path)) files.push_back(path);
  }
  for (auto _ : run) {
    for (const std::string& path : files) {
      std::ifstream in(project.root / path, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      auto value = json::parse_strict(bytes.str());
      if (!value) fail("a generated file does not parse");
      benchmark::DoNotOptimize(value);
    }
  }
}

}  // namespace
}  // namespace storloom::bench

int main(int argc, char** argv) {
  using namespace storloom::bench;
  const std::vector<ProjectSize> sizes =
      take_sizes(argc, argv, {ProjectSize::kMedium, ProjectSize::kLarge});
  for (ProjectSize size : sizes) {
    benchmark::RegisterBenchmark(name("bare-parse", size).c_str(), BM_BareParse, size)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(name("template-uses", size).c_str(), BM_TemplateUses, size)
        ->Unit(benchmark::kMillisecond);
  }
  return run_benchmarks(argc, argv, [&](const FiguresReporter::Times& times) {
    std::printf("\n");
    for (ProjectSize size : sizes) {
      auto ours = times.find(name("template-uses", size));
      auto bare = times.find(name("bare-parse", size));
      if (ours == times.end() || bare == times.end() || bare->second <= 0) continue;
      std::printf(
          "storloom_template_uses, %-6s %9.3f ms (main thread held)   bare read + parse "
          "%9.3f ms   ratio %6.2f\n",
          name_of(size), ours->second * 1e3, bare->second * 1e3, ours->second / bare->second);
    }
  });
}
