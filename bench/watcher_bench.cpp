// The folder watcher of an open project: how long after a file is written from outside the window
// hears that the index moved, and how long a burst of outside writes takes to settle in the index
// with nothing lost. Each figure is put beside a floor measured on the same writes in the same
// run.
//
// The project is a generated one (--size=small|medium|large, default small), opened for real
// with state::open_project on an App with its managed states and a sink that records when each
// event arrives; the open waits for its full pass before anything is measured.
//
// Single writes (--writes=N, default 30): an entity file is rewritten in place (open, write,
// close, as an editor saving over a file does), each after a random pause of up to 100 ms so that
// writes fall at any point of the debouncer's 75 ms tick. "ours" runs from the close to the arrival
// of storloom://index-updated; the files row is then checked to hold the file's new revision. The
// floor is what any watcher that lets a burst settle for the same 300 ms must spend: the time a
// bare inotify watch on the file's folder takes to report the close, plus 300 ms. The difference
// is our own cost: the debouncer's 75 ms ticks, reading the file into the index, the events.
//
// Bursts (--burst=N files, default 1000; --rounds=N, default 3): N entity files written one after
// the other as fast as possible into folders that already exist (made and settled beforehand),
// the first round creating them and later rounds rewriting them. "ours" runs from the first write
// to the last storloom://index-updated of the burst, once every one of the N files has its files
// row at its current revision (anything else after 60 s ends the program as lost). The floor is
// a bare inotify watch on the same folders seeing the last of the N closes, plus 300 ms; here the
// difference also holds reading the N files into the index, which the floor does not do, so the
// time of that reading on its own (index::ingest::update_file_locked per file, no watcher) is
// printed beside it, and so is the longest a save would have waited for the index lock meanwhile
// (a thread takes the lock every 2 ms from the first write until the burst has settled).
//
// Each part ends with its ratio line: "single-write" (the means of the single writes) and
// "burst-N" (the round whose ratio is the median).
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "framework/app.h"
#include "fs/canonical_json.h"
#include "fs/revision.h"
#include "index/ingest.h"
#include "index/project_index.h"
#include "index/recorded_files.h"
#include "json/json.h"
#include "paths/units.h"
#include "platform/scripted_dialogs.h"
#include "shell/managed_states.h"
#include "state/app_state.h"
#include "state/open_project.h"

namespace storloom::bench {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kIndexUpdated = "storloom://index-updated";
// The debouncer's settling time, which every watcher that folds bursts has to wait.
constexpr milliseconds kSettle{300};
// Longer than a settle and a tick together: no event for this long means the watcher is idle.
constexpr milliseconds kQuiet{1500};
constexpr std::chrono::seconds kGiveUp{60};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Records when each event arrives and wakes whoever waits for one. Thread-safe.
class TimedEventSink final : public platform::EventSink {
 public:
  void emit(std::string_view name, std::string_view /*payload_json*/) override {
    const auto now = Clock::now();
    {
      std::lock_guard lock(mutex_);
      arrivals_[std::string(name)].push_back(now);
    }
    arrived_.notify_all();
  }

  std::size_t count(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto found = arrivals_.find(name);
    return found == arrivals_.end() ? 0 : found->second.size();
  }

  // Waits for more than `seen` events of `name`, for at most `limit`: the arrival of the newest,
  // with `seen` moved to the new count; none when none came.
  std::optional<Clock::time_point> next(const std::string& name, std::size_t& seen,
                                        Clock::duration limit) {
    std::unique_lock lock(mutex_);
    const bool came = arrived_.wait_for(lock, limit, [&] {
      auto found = arrivals_.find(name);
      return found != arrivals_.end() && found->second.size() > seen;
    });
    if (!came) return std::nullopt;
    const std::vector<Clock::time_point>& times = arrivals_[name];
    seen = times.size();
    return times.back();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::string, std::vector<Clock::time_point>> arrivals_;
};

// A bare inotify instance reporting closes after writing in a few folders.
class BareWatch {
 public:
  explicit BareWatch(const std::vector<stdfs::path>& folders) {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0) fail("inotify_init1 failed");
    for (const stdfs::path& folder : folders) {
      if (inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE) < 0) {
        fail("inotify_add_watch failed for " + folder.string());
      }
    }
  }
  ~BareWatch() { ::close(fd_); }
  BareWatch(const BareWatch&) = delete;
  BareWatch& operator=(const BareWatch&) = delete;

  // Waits (at most `limit`) until closes of every name in `names` were seen, and answers when the
  // last one was; none on time-out.
  std::optional<Clock::time_point> wait_for_all(std::set<std::string> names,
                                                Clock::duration limit) {
    const auto give_up = Clock::now() + limit;
    alignas(inotify_event) char buffer[64 * 1024];
    while (!names.empty()) {
      const auto left = std::chrono::duration_cast<milliseconds>(give_up - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      const auto now = Clock::now();
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) names.erase(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (names.empty()) return now;
    }
    return Clock::now();
  }

 private:
  int fd_ = -1;
};

void write_file(const stdfs::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::close(fd) != 0) {
    fail("cannot write " + file.string());
  }
}

std::string entity_text(const std::string& id, const char* template_id, const std::string& label) {
  return fs::to_pretty_json(json::Value{
      {"id", id},
      {"template", template_id},
      {"properties",
       {{"name", label}, {"notes", "Written from outside while the project is open."}}}});
}

// An open project with the recorded events.
class OpenProject {
 public:
  explicit OpenProject(ProjectSize size)
      : project_(make_project(size)),
        app_(std::make_shared<framework::App>(framework::AppFolders::under(home_.path()),
                                              std::make_shared<platform::ScriptedDialogs>())),
        events_(std::make_shared<TimedEventSink>()) {
    if (auto registered = shell::register_managed_states(*app_); !registered) {
      fail(registered.error());
    }
    app_->add_event_sink(events_);
    auto opened = state::open_project(app_, app_state(), project_->root.string());
    if (!opened) fail("cannot open the project: " + opened.error().to_text());
    if (!*opened) fail("a new project's index was taken for complete");
    (*opened)->wait();
    if (events_->count(kIndexUpdated) != 1) fail("the full pass sent no index-updated");
  }
  ~OpenProject() { (void)state::take_session(app_state()); }

  const stdfs::path& root() const { return project_->root; }
  const GeneratedProject& project() const { return *project_; }
  TimedEventSink& events() { return *events_; }
  state::AppState& app_state() { return *app_->state<state::AppState>(); }

  // Milliseconds to read the files into the index one transaction each, under the index lock.
  double time_reading(const std::vector<std::string>& relatives) {
    auto access = state::require_project(app_state());
    if (!access) fail(access.error().to_text());
    auto db = access->index->lock();
    if (!db) fail(db.error().to_text());
    const auto start = Clock::now();
    for (const std::string& relative : relatives) {
      if (auto read = index::ingest::update_file_locked(**db, root(), relative); !read) {
        fail(read.error().to_text());
      }
    }
    return ms(Clock::now() - start);
  }

  std::shared_ptr<index::ProjectIndex> index() {
    auto access = state::require_project(app_state());
    if (!access) fail(access.error().to_text());
    return access->index;
  }

  // The files rows below a project-relative folder.
  std::map<std::string, std::string> rows(std::string_view folder) {
    auto access = state::require_project(app_state());
    if (!access) fail(access.error().to_text());
    auto db = access->index->lock();
    if (!db) fail(db.error().to_text());
    auto rows = index::recorded_files(**db, folder);
    if (!rows) fail(rows.error().to_text());
    return std::move(*rows);
  }

 private:
  TempFolder home_;
  std::unique_ptr<GeneratedProject> project_;
  std::shared_ptr<framework::App> app_;
  std::shared_ptr<TimedEventSink> events_;
};

// Takes the index lock again and again, as saves of the window would, and keeps the longest wait
// for it: how long a save can be held up behind the watcher's reading of a burst.
class LockProbe {
 public:
  explicit LockProbe(std::shared_ptr<index::ProjectIndex> index)
      : index_(std::move(index)), thread_([this] { run(); }) {}
  ~LockProbe() { stop(); }
  LockProbe(const LockProbe&) = delete;
  LockProbe& operator=(const LockProbe&) = delete;

  // Stops the probing and answers the longest wait, in milliseconds.
  double stop() {
    if (thread_.joinable()) {
      stopping_ = true;
      thread_.join();
    }
    return longest_;
  }

 private:
  void run() {
    while (!stopping_) {
      const auto asked = Clock::now();
      {
        auto db = index_->lock();
        if (!db) fail(db.error().to_text());
      }
      longest_ = std::max(longest_, ms(Clock::now() - asked));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::shared_ptr<index::ProjectIndex> index_;
  std::atomic<bool> stopping_{false};
  double longest_ = 0;
  std::thread thread_;
};

struct Summary {
  double mean = 0;
  double p50 = 0;
  double p95 = 0;
  double max = 0;
};

Summary summarise(const std::vector<double>& samples) {
  Summary s;
  for (double v : samples) {
    s.mean += v / static_cast<double>(samples.size());
    s.max = std::max(s.max, v);
  }
  s.p50 = percentile(samples, 0.5);
  s.p95 = percentile(samples, 0.95);
  return s;
}

void single_writes(OpenProject& open, ProjectSize size, int writes) {
  std::vector<std::string> targets;
  for (const std::string& file : open.project().walked) {
    if (file.starts_with("entities/character/")) targets.push_back(file);
  }
  if (targets.empty()) fail("the project has no character to rewrite");
  std::vector<stdfs::path> folders;
  for (const std::string& file : targets) {
    const stdfs::path folder = (open.root() / file).parent_path();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(folder);
    }
  }
  BareWatch bare(folders);

  std::mt19937 random(kSeed);
  std::uniform_int_distribution<int> phase(0, 100'000);
  std::vector<double> ours;
  std::vector<double> floor;
  std::size_t seen = open.events().count(kIndexUpdated);
  for (int i = 0; i < writes; ++i) {
    const std::string& relative = targets[static_cast<std::size_t>(i) % targets.size()];
    const stdfs::path file = open.root() / relative;
    const std::string id = file.stem().string();
    const std::string text = entity_text(id, "character", "Rewritten " + std::to_string(i));

    // Outside writes come at any moment: without this pause each write would follow the last
    // event by the same few microseconds, always at the same point of the debouncer's tick.
    std::this_thread::sleep_for(std::chrono::microseconds(phase(random)));
    write_file(file, text);
    const auto written = Clock::now();
    const auto bare_saw = bare.wait_for_all({file.filename().string()}, kGiveUp);
    if (!bare_saw) fail("the bare watch never saw the write");
    const auto heard = open.events().next(kIndexUpdated, seen, kGiveUp);
    if (!heard) fail("no index-updated after an outside write");

    const std::string revision = fs::revision_of(file).value();
    if (open.rows(relative.substr(0, relative.rfind('/')))[relative] != revision) {
      fail("index-updated came before the file's row was updated");
    }
    ours.push_back(ms(*heard - written));
    floor.push_back(ms(*bare_saw - written + kSettle));
  }
  // One event per write; a second one for the same write would have made a later write look
  // faster than it was.
  std::this_thread::sleep_for(kQuiet);
  const std::size_t extra = open.events().count(kIndexUpdated) - seen;

  const Summary o = summarise(ours);
  const Summary f = summarise(floor);
  std::printf("\nOutside write to storloom://index-updated, %d writes:\n", writes);
  std::printf("  ours                     mean %7.1f ms  p50 %7.1f  p95 %7.1f  max %7.1f\n", o.mean,
              o.p50, o.p95, o.max);
  std::printf("  floor (inotify + 300 ms) mean %7.1f ms  p50 %7.1f  p95 %7.1f  max %7.1f\n", f.mean,
              f.p50, f.p95, f.max);
  std::printf("  bare inotify alone       mean %7.3f ms\n",
              f.mean - static_cast<double>(kSettle.count()));
  std::printf("  ratio ours / floor (means): %.2f   our cost above the floor: %.1f ms\n",
              o.mean / f.mean, o.mean - f.mean);
  if (extra != 0) std::printf("  warning: %zu index-updated events more than writes\n", extra);
  print_ratio_line("single-write", size, o.mean / 1e3, f.mean / 1e3);
}

void bursts(OpenProject& open, ProjectSize size, int count, int rounds) {
  // Twenty shard folders below entities/item, made and settled before the first burst.
  std::vector<std::string> ids;
  std::vector<stdfs::path> folders;
  for (int i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "w%c%05d", 'a' + i % 20, i);
    ids.emplace_back(id);
  }
  for (int shard = 0; shard < std::min(count, 20); ++shard) {
    const stdfs::path folder = open.root() / "entities/item" / paths::shard_of(ids[shard]);
    stdfs::create_directories(folder);
    folders.push_back(folder);
  }
  std::size_t seen = open.events().count(kIndexUpdated);
  while (open.events().next(kIndexUpdated, seen, kQuiet)) {
  }

  std::printf("\nBurst of %d outside writes to a settled index:\n", count);
  std::vector<double> ratios;
  std::vector<std::pair<double, double>> times;  // ours and floor of each round, in ms
  for (int round = 1; round <= rounds; ++round) {
    BareWatch bare(folders);
    std::set<std::string> names;
    std::vector<std::string> relatives;
    for (const std::string& id : ids) {
      names.insert(id + ".json");
      relatives.push_back("entities/item/" + paths::shard_of(id) + "/" + id + ".json");
    }
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      texts.push_back(
          entity_text(ids[i], "item", "Burst " + std::to_string(round) + " " + std::to_string(i)));
    }
    // The bare watch reads on its own thread while the writes go on, as the real watcher does.
    std::optional<Clock::time_point> bare_saw;
    std::thread reader([&] { bare_saw = bare.wait_for_all(names, kGiveUp); });

    LockProbe probe(open.index());
    const auto start = Clock::now();
    for (std::size_t i = 0; i < ids.size(); ++i) write_file(open.root() / relatives[i], texts[i]);
    const auto written = Clock::now();
    reader.join();
    if (!bare_saw) fail("the bare watch did not see every write");

    std::map<std::string, std::string> expected;
    for (const std::string& relative : relatives) {
      expected[relative] = fs::revision_of(open.root() / relative).value();
    }
    // Settled: no index-updated for a while, and every row at its file's revision.
    std::optional<Clock::time_point> last;
    std::size_t behind = expected.size();
    for (;;) {
      if (auto heard = open.events().next(kIndexUpdated, seen, kQuiet)) {
        last = heard;
        continue;
      }
      const std::map<std::string, std::string> rows = open.rows("entities/item");
      behind = 0;
      for (const auto& [relative, revision] : expected) {
        auto row = rows.find(relative);
        if (row == rows.end() || row->second != revision) ++behind;
      }
      if (behind == 0 && last) break;
      if (Clock::now() - written > kGiveUp) break;
    }
    if (behind != 0) {
      std::printf("  round %d: LOST %zu of %d writes (no files row at the current revision)\n",
                  round, behind, count);
      std::fflush(stdout);
      fail("writes were lost");
    }
    if (!last) fail("no index-updated after a burst");
    const double longest_wait = probe.stop();
    const double ours = ms(*last - start);
    const double floor = ms(*bare_saw - start + kSettle);
    ratios.push_back(ours / floor);
    times.emplace_back(ours, floor);
    std::printf(
        "  round %d (%s): writing %7.1f ms; ours settled %7.1f ms after the first write "
        "(%7.1f after the last); floor (inotify + 300 ms) %7.1f ms; ratio %.2f; all %d rows "
        "current; longest wait for the index lock %.1f ms\n",
        round, round == 1 ? "new files" : "rewrites", ms(written - start), ours,
        ms(*last - written), floor, ours / floor, count, longest_wait);
  }
  std::printf("  ratio ours / floor, median of %d rounds: %.2f\n", rounds, percentile(ratios, 0.5));
  // The round whose ratio is the median, in the form every measure against its floor is printed.
  const double median = percentile(ratios, 0.5);
  for (const auto& [ours, floor] : times) {
    if (ours / floor != median) continue;
    print_ratio_line("burst-" + std::to_string(count), size, ours / 1e3, floor / 1e3);
    break;
  }

  // What reading the same files into the index costs by itself, one transaction each, as the
  // handler reads them: the part of our time above the floor that is not the watcher's.
  std::vector<std::string> relatives;
  for (const std::string& id : ids) {
    relatives.push_back("entities/item/" + paths::shard_of(id) + "/" + id + ".json");
  }
  const double reading = open.time_reading(relatives);
  std::printf("  reading the %d files into the index directly (no watcher): %.1f ms\n", count,
              reading);
}

// "--name=N" as a positive number, when the argument is that flag.
bool read_count(std::string_view argument, std::string_view name, int& value) {
  const std::string flag = "--" + std::string(name) + "=";
  if (!argument.starts_with(flag)) return false;
  value = std::atoi(std::string(argument.substr(flag.size())).c_str());
  if (value <= 0) fail(flag + " needs a positive number");
  return true;
}

}  // namespace
}  // namespace storloom::bench

int main(int argc, char** argv) {
  using namespace storloom::bench;
  ProjectSize size = ProjectSize::kSmall;
  int writes = 30;
  int burst = 1000;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (read_count(argument, "writes", writes) || read_count(argument, "burst", burst) ||
        read_count(argument, "rounds", rounds)) {
      continue;
    }
    bool known = false;
    for (ProjectSize each : {ProjectSize::kSmall, ProjectSize::kMedium, ProjectSize::kLarge}) {
      if (argument == std::string("--size=") + name_of(each)) {
        size = each;
        known = true;
      }
    }
    if (!known) {
      std::fprintf(stderr,
                   "usage: %s [--size=small|medium|large] [--writes=N] [--burst=N] "
                   "[--rounds=N]\n",
                   argv[0]);
      return 2;
    }
  }
  std::printf("Folder watcher on a %s generated project\n", name_of(size));
  OpenProject open(size);
  single_writes(open, size, writes);
  bursts(open, size, burst, rounds);
  return 0;
}
