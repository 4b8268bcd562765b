/*
 * Makes the scratch projects and indexes that benchmarks work on, and carries a run from the
 * command line to its printed figures. run_pairs takes the sizes out of the arguments, registers
 * the benchmarks under "what/size" names and hands over to run_benchmarks. There the reporter
 * gathers a mean time per name, and its Finalize passes them to a callback that looks the same
 * names up again and prints the ratios. A program's own flags must be taken out before
 * run_benchmarks, which refuses arguments it does not know. Set-up failures go through fail, which
 * does not return.
 */
#include "bench_support.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include "index/open_index.h"
#include "index/reconcile.h"

namespace storloom::bench {

namespace stdfs = std::filesystem;

void fail(std::string_view what) {
  std::fprintf(stderr, "bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  // Aborting runs no destructors, so scratch folders alive at this point stay on disk.
  std::abort();
}

TempFolder::TempFolder() {
  std::string pattern = (stdfs::temp_directory_path() / "storloom-bench-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so `pattern` holds the real folder name
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a scratch folder");
  path_ = stdfs::canonical(pattern);
}

TempFolder::~TempFolder() {
  // The error code keeps remove_all from throwing out of the destructor; whatever cannot be
  // removed is left behind.
  std::error_code ignored;
  stdfs::remove_all(path_, ignored);
}

void remove_database(const stdfs::path& file) {
  // The companions go too, because SQLite could take a leftover log for that of a new database
  // with the same name.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ignored;
    stdfs::remove(stdfs::path(file.string() + suffix), ignored);
  }
}

std::unique_ptr<GeneratedProject> make_project(ProjectSize size) {
  auto project = std::make_unique<GeneratedProject>();
  project->size = size;
  // A subfolder and not the scratch folder itself, which leaves room beside the project for copies
  // that are removed along with it.
  project->root = project->folder.path() / "project";
  project->files = generate_project(project->root, shape_of(size), kSeed);
  for (const std::string& file : project->files) {
    if (file.starts_with("entities/") || file.starts_with("graphs/") ||
        file.starts_with("scripts/")) {
      project->walked.push_back(file);
    }
  }
  return project;
}

const GeneratedProject& shared_project(ProjectSize size) {
  static std::map<ProjectSize, std::unique_ptr<GeneratedProject>> made;
  // The first request for a size leaves an empty pointer here, which the next line fills. Later
  // calls return the same project.
  auto& slot = made[size];
  if (!slot) slot = make_project(size);
  return *slot;
}

std::shared_ptr<index::ProjectIndex> rebuilt_index(const GeneratedProject& project) {
  // With the old database gone, the pass below has to start from nothing; the check on `rebuilt`
  // confirms that it did.
  remove_database(index::database_path(project.root));
  auto database = index::open_index(project.root);
  if (!database) fail("cannot open the index: " + database.error().to_text());
  auto project_index = std::make_shared<index::ProjectIndex>(std::move(*database));
  auto report = index::ingest::reconcile(*project_index, project.root);
  if (!report) fail("the full pass failed: " + report.error().to_text());
  if (!report->rebuilt || report->stopped || report->failed != 0) {
    fail("the full pass did not read the whole project");
  }
  return project_index;
}

std::vector<ProjectSize> take_sizes(int& argc, char** argv, std::vector<ProjectSize> defaults) {
  constexpr std::string_view kFlag = "--sizes=";
  std::vector<ProjectSize> sizes;
  bool given = false;
  // Arguments that stay are moved down over those taken out, with the program name left at 0. From
  // "prog --sizes=small,huge --x", "--x" moves to position 1 and argc becomes 2.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (!argument.starts_with(kFlag)) {
      argv[kept++] = argv[i];
      continue;
    }
    given = true;
    std::string_view list = argument.substr(kFlag.size());
    while (!list.empty()) {
      // For "small,huge" the first round takes "small" and leaves "huge"; the second finds no
      // comma, takes the rest and empties the list. An empty name between two commas counts as
      // unknown, while a single trailing comma is accepted.
      const std::size_t comma = list.find(',');
      const std::string_view name = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      bool known = false;
      for (ProjectSize size : {ProjectSize::kSmall, ProjectSize::kMedium, ProjectSize::kLarge,
                               ProjectSize::kHuge, ProjectSize::kXl}) {
        if (name == name_of(size)) {
          known = true;
          // A size named twice is kept once, at its first place, so no benchmark is registered
          // twice. Several --sizes flags add up.
          if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) sizes.push_back(size);
        }
      }
      if (!known) {
        std::fprintf(stderr,
                     "unknown size \"%.*s\": --sizes takes small, medium, large, huge and xl\n",
                     static_cast<int>(name.size()), name.data());
        std::exit(2);
      }
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  if (given && sizes.empty()) {
    std::fprintf(stderr, "--sizes names no size\n");
    std::exit(2);
  }
  return given ? sizes : std::move(defaults);
}

void take_count(int& argc, char** argv, std::string_view name, int& value) {
  const std::string prefix = "--" + std::string(name) + "=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with(prefix)) {
      // Text that does not start with a number gives 0 and so fails the check below. When the flag
      // is repeated, the last one wins.
      value = std::atoi(argv[i] + prefix.size());
      if (value <= 0) fail("a count must be positive: " + std::string(arg));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
}

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // For 10 samples and 0.95 the rank is ceil(9.5) = 10, which is index 9, the largest. The clamps
  // below keep a fraction of 0 at the first sample and the index within the vector.
  const double rank = std::ceil(fraction * static_cast<double>(samples.size()));
  const auto at = static_cast<std::size_t>(std::max(rank, 1.0)) - 1;
  return samples[std::min(at, samples.size() - 1)];
}

void FiguresReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    // Aggregate rows such as mean or median are left out, as are failed runs; zero iterations
    // would divide by zero.
    if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
    // function_name is the registered name without the suffixes that the table shows, such as
    // "/real_time", so callers can look it up as they registered it. The accumulated time is in
    // seconds whatever unit the table uses. With repetitions, the last one stays.
    times_[run.run_name.function_name] =
        run.real_accumulated_time / static_cast<double>(run.iterations);
  }
}

void FiguresReporter::Finalize() {
  ConsoleReporter::Finalize();
  std::fflush(stdout);
  finish_(times_);
  std::fflush(stdout);
}

int run_benchmarks(int argc, char** argv,
                   std::function<void(const FiguresReporter::Times&)> finish) {
  // Initialize removes the flags it knows; whatever is left makes the next line report it and end
  // the run with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FiguresReporter reporter(std::move(finish));
  // `finish` runs inside this call, through Finalize, so it may refer to the caller's locals.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

void print_ratio_line(std::string_view measure, ProjectSize size, double ours_seconds,
                      double floor_seconds) {
  print_ratio_line(measure, name_of(size), ours_seconds, floor_seconds);
}

void print_ratio_line(std::string_view measure, std::string_view size, double ours_seconds,
                      double floor_seconds) {
  if (floor_seconds <= 0) return;
  // Queries take well under a millisecond: below ten, three decimals keep their figures apart.
  const int decimals = std::min(ours_seconds, floor_seconds) < 0.01 ? 3 : 1;
  // Times of 0.012 s and 0.004 s print as "ours 12.000 ms, floor 4.000 ms, 3.00": the smaller one
  // is below 10 ms, so both get three decimals.
  std::printf("ratio %.*s %.*s: ours %.*f ms, floor %.*f ms, %.2f\n",
              static_cast<int>(measure.size()), measure.data(), static_cast<int>(size.size()),
              size.data(), decimals, ours_seconds * 1e3, decimals, floor_seconds * 1e3,
              ours_seconds / floor_seconds);
}

int run_pairs(int argc, char** argv, std::vector<ProjectSize> defaults,
              const std::vector<BenchPair>& pairs) {
  const std::vector<ProjectSize> sizes = take_sizes(argc, argv, std::move(defaults));
  auto name = [](const char* what, ProjectSize size) {
    return std::string(what) + "/" + name_of(size);
  };
  for (ProjectSize size : sizes) {
    // Begun anew for each size: a benchmark shared by several pairs is registered once per size,
    // not once for the whole run.
    std::set<std::string> registered;
    auto add = [&](const char* what, void (*body)(benchmark::State&, ProjectSize)) {
      if (!registered.insert(what).second) return;
      benchmark::RegisterBenchmark(name(what, size).c_str(), body, size)
          ->Unit(benchmark::kMillisecond);
    };
    for (const BenchPair& pair : pairs) {
      add(pair.ours, pair.ours_body);
      add(pair.baseline, pair.baseline_body);
    }
  }
  return run_benchmarks(argc, argv, [&](const FiguresReporter::Times& times) {
    std::printf("\n");
    for (ProjectSize size : sizes) {
      for (const BenchPair& pair : pairs) {
        auto ours = times.find(name(pair.ours, size));
        auto floor = times.find(name(pair.baseline, size));
        // A pair prints its line when both halves ran; a filter that drops one of them drops the
        // line as well.
        if (ours == times.end() || floor == times.end()) continue;
        print_ratio_line(pair.measure ? pair.measure : pair.ours, size, ours->second,
                         floor->second);
      }
    }
  });
}

}  // namespace storloom::bench
