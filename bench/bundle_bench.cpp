// storloom_open_bundle_into on the generated projects chosen with --sizes (default large) with a
// few takes, into a fresh folder, against the floor of its work, in the same run.
//
// "ours" is the command's body as the window calls it: every path and recording checked, the
// takes decoded from base64, the (scripted) folder picker, the folder made, every file written as
// canonical JSON and every take written, each through the atomic writer. "bare" writes the same
// files' bytes (made beforehand) one by one into a fresh folder: folders made as needed, a
// temporary file written, flushed with fsync and renamed over the target. The figures at the end:
// per size, both times and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "codec/base64.h"
#include "commands/bundles.h"
#include "commands/command_table.h"
#include "framework/app.h"
#include "framework/command_context.h"
#include "fs/canonical_json.h"
#include "fs/regular_file.h"
#include "json/json.h"
#include "platform/scripted_dialogs.h"

namespace storloom::bench {
namespace {

namespace stdfs = std::filesystem;

constexpr int kTakes = 4;
constexpr std::size_t kTakeBytes = 1 << 20;

std::string name(const char* what, ProjectSize size) {
  return std::string(what) + "/" + name_of(size);
}

// The bundle the window would send for a project: its files as {path, value} and a few takes.
struct Bundle {
  std::vector<json::Value> files;
  std::vector<json::Value> recordings;
  // What ends up on disk, for the bare writer.
  std::vector<std::pair<std::string, std::string>> written;
};

const Bundle& bundle_of(ProjectSize size) {
  static std::map<ProjectSize, Bundle> made;
  if (auto found = made.find(size); found != made.end()) return found->second;
  const GeneratedProject& project = shared_project(size);
  Bundle bundle;
  for (const std::string& path : project.files) {
    if (!path.ends_with(".json")) continue;
    auto text = fs::read_regular(project.root / path);
    if (!text) fail("a generated file does not read");
    auto value = json::parse_strict(*text);
    if (!value) fail("a generated file does not parse");
    bundle.written.emplace_back(path, fs::to_pretty_json(*value));
    bundle.files.push_back(json::Value{{"path", path}, {"value", std::move(*value)}});
  }
  for (int i = 0; i < kTakes; ++i) {
    std::string bytes = "RIFF" + std::string(4, '\0') + "WAVE" + std::string(kTakeBytes - 12, 'a');
    std::string path = "audio/en/Line" + std::to_string(i) + "_en.wav";
    bundle.recordings.push_back(
        json::Value{{"path", path}, {"base64", codec::base64_encode(bytes)}});
    bundle.written.emplace_back(std::move(path), std::move(bytes));
  }
  return made.emplace(size, std::move(bundle)).first->second;
}

void BM_OpenBundleInto(benchmark::State& run, ProjectSize size) {
  const Bundle& bundle = bundle_of(size);
  auto dialogs = std::make_shared<platform::ScriptedDialogs>();
  auto app = std::make_shared<framework::App>(framework::AppFolders{}, dialogs);
  const commands::CommandEntry* entry = commands::find_command("storloom_open_bundle_into");
  if (entry == nullptr) fail("no storloom_open_bundle_into");
  for (auto _ : run) {
    run.PauseTiming();
    auto place = std::make_unique<TempFolder>();
    dialogs->add_folder_answer(place->path());
    framework::CommandContext context(*entry, app, "main");
    context.set("files", bundle.files);
    context.set("recordings", bundle.recordings);
    run.ResumeTiming();
    if (!commands::open_bundle_into_command(context)) fail("the bundle was not written");
    run.PauseTiming();
    place.reset();
    run.ResumeTiming();
  }
}

void write_bare(const stdfs::path& target, const std::string& bytes) {
  std::error_code error;
  stdfs::create_directories(target.parent_path(), error);
  const stdfs::path temporary = target.parent_path() / ".bare-write.tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (error || fd < 0 ||
      ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
    fail("a bare write failed");
  }
}

void BM_BareWrites(benchmark::State& run, ProjectSize size) {
  const Bundle& bundle = bundle_of(size);
  for (auto _ : run) {
    run.PauseTiming();
    auto place = std::make_unique<TempFolder>();
    run.ResumeTiming();
    for (const auto& [path, bytes] : bundle.written) write_bare(place->path() / path, bytes);
    run.PauseTiming();
    place.reset();
    run.ResumeTiming();
  }
}

}  // namespace
}  // namespace storloom::bench

int main(int argc, char** argv) {
  using namespace storloom::bench;
  const std::vector<ProjectSize> sizes = take_sizes(argc, argv, {ProjectSize::kLarge});
  for (ProjectSize size : sizes) {
    benchmark::RegisterBenchmark(name("bare-writes", size).c_str(), BM_BareWrites, size)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark(name("open-bundle-into", size).c_str(), BM_OpenBundleInto, size)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  return run_benchmarks(argc, argv, [&](const FiguresReporter::Times& times) {
    std::printf("\n");
    for (ProjectSize size : sizes) {
      auto ours = times.find(name("open-bundle-into", size));
      auto bare = times.find(name("bare-writes", size));
      if (ours == times.end() || bare == times.end() || bare->second <= 0) continue;
      std::printf("storloom_open_bundle_into, %-6s %9.1f ms   bare writes %9.1f ms   ratio %6.2f\n",
                  name_of(size), ours->second * 1e3, bare->second * 1e3,
                  ours->second / bare->second);
    }
  });
}
