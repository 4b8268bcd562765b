// Takes play in the real window: the page's take player asks storloom_audio_stream_url, turns the
// answer into the takes' listener's address, and an audio element streams it from there through
// WebKit's GStreamer player, and seeks in it. WAV, Ogg Vorbis and MP3 takes of 3 seconds and 10
// minutes, and a WAV of 30 minutes, are made at test time in the test's temporary folder, which is
// removed at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/http_exchange.h"
#include "support/wav_writer.h"
#include "takes_fixture.h"

namespace storloom::e2e {
namespace {

// The page plays a take through its player and drives it: play, past 0.5 s, a seek to three
// quarters, on from there. Answers what it saw (with the milliseconds from play() to the first
// progress), or {failure} when the player refused. Counts the player's restarts of the take.
std::string play_and_seek(const json::Value& take) {
  return element_waits() + "const take = " + js(take) + R"(;
    const player = window.__STORLOOM_TAKES__;
    const t0 = performance.now();
    const started = await player.play(take);
    if (!started.ok) return {failure: started.failure};
    const a = started.value.audio;
    // The player loads a take that stood still again at its place: the element empties first.
    let restarts = 0, nudges = 0, ownSeek = false;
    a.addEventListener('emptied', () => { restarts += 1; });
    a.addEventListener('seeking', () => { if (!ownSeek) nudges += 1; });
    const counts = () => ({restarts, nudges});
    const wait = (test, what) => until(a, test, what, counts);
    await wait(() => a.currentTime > 0, 'the first progress');
    const firstMs = performance.now() - t0;
    await wait(() => a.currentTime > 0.5, 'the first half second');
    const passed = a.currentTime;
    await wait(() => Number.isFinite(a.duration) && a.duration > 0, 'the duration');
    const duration = a.duration;
    const target = duration * 0.75;
    let seekDone = false;
    a.addEventListener('seeked', () => { seekDone = true; }, {once: true});
    ownSeek = true;
    a.currentTime = target;
    await wait(() => seekDone, 'the seek');
    const landed = a.currentTime;
    await wait(() => a.currentTime > landed + 0.3, 'playback after the seek');
    return {url: started.value.url, asset: started.value.asset, src: a.src, passed, duration,
            target, landed, after: a.currentTime, paused: a.paused, firstMs, restarts, nudges};)";
}

// How far past its place a take must have moved, and within how long, to count as playing on.
constexpr double kPastPlaceS = 0.25;
constexpr int kPlaysOnWithinMs = 3000;
// How long a take the player's watch loaded again may take to be back at its place: its load
// (seconds for the Ogg with a long comment) and the player's own bound on the move.
constexpr int kBackWithinMs = 15000;

// The page plays a take through its player from a start mark of `mark_ms`. Answers where the take
// stood when the play answered and the milliseconds from play() to that answer, and what it
// showed once it moved kPastPlaceS past the mark, or kPlaysOnWithinMs after the answer without
// doing so. Where the player's watch loaded the take again, those kPlaysOnWithinMs count from
// its being back at its place (within kBackWithinMs of the load). Answers the milliseconds it took
// to move so from the answer or from being back (null when it did not), and how many times it was
// loaded again: {answeredAt, answerMs, movedMs, loads, state}, or {failure}.
std::string play_from_mark(const json::Value& take, int mark_ms) {
  return element_waits() + "const take = " + js(take) + ", mark = " + std::to_string(mark_ms) +
         " / 1000, within = " + std::to_string(kPlaysOnWithinMs) +
         ", backWithin = " + std::to_string(kBackWithinMs) +
         ", past = " + std::to_string(kPastPlaceS) + R"(;
    const t0 = performance.now();
    const started = await window.__STORLOOM_TAKES__.play(take, {startMs: mark * 1000});
    if (!started.ok) return {failure: started.failure};
    const a = started.value.audio;
    const answered = performance.now(), answeredAt = a.currentTime;
    let loads = 0, loadedAt = null, backAt = null;
    a.addEventListener('emptied', () => { loads += 1; loadedAt = performance.now(); backAt = null; });
    a.addEventListener('seeked', () => { if (loadedAt !== null) backAt = performance.now(); });
    let movedMs = null;
    await until(a, () => {
      const now = performance.now();
      if (a.currentTime > mark + past) movedMs = now - (backAt ?? answered);
      const from = loadedAt === null ? answered : (backAt ?? loadedAt + backWithin);
      return movedMs !== null || now - from > within;
    }, 'the take to move on from its mark', () => ({loads})).catch(() => undefined);
    return {answeredAt, answerMs: answered - t0, movedMs, loads, state: JSON.parse(seen(a))};)";
}

// The page plays a take through its player from a mark of kLoadAgainMarkS; past half a second
// after it, it makes the take stand still while not paused, with its bytes held ahead (a playback
// rate of 0), as WebKit's player does when it stalls, until the player's watch loads it again.
// Answers the place it stood at, the milliseconds from that load to the take moving kPastPlaceS
// past the place (null when it did not within kPlaysOnWithinMs), where it was first heard playing
// before its place after the load (null when it was not), and what the element showed then:
// {place, movedMs, heard, state}, or {failure}.
constexpr int kLoadAgainMarkS = 20;
std::string play_and_load_again(const json::Value& take) {
  return element_waits() + "const take = " + js(take) +
         ", mark = " + std::to_string(kLoadAgainMarkS) +
         ", within = " + std::to_string(kPlaysOnWithinMs) +
         ", past = " + std::to_string(kPastPlaceS) + R"(;
    const started = await window.__STORLOOM_TAKES__.play(take, {startMs: mark * 1000});
    if (!started.ok) return {failure: started.failure};
    const a = started.value.audio;
    await until(a, () => a.currentTime > mark + 0.5, 'half a second past the mark');
    let loaded = null, heard = null, place = null;
    a.addEventListener('emptied', () => {
      loaded = performance.now();
      a.playbackRate = 1;
    }, {once: true});
    // Heard: playing, not muted, before its place, once loaded again. Looked at as it begins to
    // play (before the player's own listener moves it) and as it goes on.
    const listen = () => {
      const at = a.currentTime;
      if (loaded !== null && heard === null && !a.paused && !ownMuted.call(a) && at < place - 0.5) heard = at;
    };
    a.addEventListener('playing', listen);
    a.addEventListener('timeupdate', listen);
    a.playbackRate = 0;
    place = a.currentTime;
    await new Promise((resolve, reject) => {
      const t = performance.now();
      const check = () => {
        if (loaded !== null) resolve();
        else if (performance.now() - t > waitMs) reject(new Error(`never loaded again: ${seen(a)}`));
        else setTimeout(check, 5);
      };
      check();
    });
    const listening = setInterval(listen, 5);
    let movedMs = null;
    await until(a, () => {
      if (a.currentTime > place + past) movedMs = performance.now() - loaded;
      return movedMs !== null || performance.now() - loaded > within;
    }, 'the take to move on from its place').catch(() => undefined);
    clearInterval(listening);
    return {place, movedMs, heard, state: JSON.parse(seen(a))};)";
}

// The status line and headers of a plain GET of `target` on the takes' listener.
std::string status_of(std::uint16_t port, const std::string& target, const std::string& host,
                      const std::string& extra = {}) {
  const std::string reply = testing::http_exchange(
      port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n");
  return reply.substr(0, reply.find("\r\n"));
}
// The whole of a small file, or none when it cannot be read: a process's file under /proc
// whose process ended meanwhile.
std::optional<std::string> read_small_file(const stdfs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

struct Process {
  pid_t pid = 0;
  std::string name;  // its "comm"
};

// The processes below `root` (its children, theirs, and so on), as `proc` lists them; a process
// that ends while it is looked at is left out, as gone.
std::vector<Process> processes_below(pid_t root, const stdfs::path& proc = "/proc") {
  struct Entry {
    pid_t parent = 0;
    std::string name;
  };
  std::map<pid_t, Entry> entries;
  std::error_code error;
  for (stdfs::directory_iterator it(proc, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto text = read_small_file(it->path() / "stat");
    if (!text) continue;
    // "PID (COMM) STATE PPID ..."; COMM may hold spaces and parentheses.
    const auto open = text->find('(');
    const auto close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(text->c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    entries[std::stoi(name)] = Entry{parent, text->substr(open + 1, close - open - 1)};
  }
  std::vector<Process> below;
  for (const auto& [pid, entry] : entries) {
    pid_t up = entry.parent;
    // A chain longer than the table has a loop (pids reused meanwhile): it is not below.
    for (std::size_t steps = 0; up != root && steps < entries.size(); ++steps) {
      const auto parent = entries.find(up);
      if (parent == entries.end()) break;
      up = parent->second.parent;
    }
    if (up == root) below.push_back({pid, entry.name});
  }
  return below;
}

// Resident memory of a process in KiB, from /proc; 0 for a process that is gone.
long resident_kib(pid_t pid) {
  const auto status = read_small_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  const auto at = status->find("\nVmRSS:");
  return at == std::string::npos ? 0 : std::atol(status->c_str() + at + 7);
}

// The resident memory of the web view's network and web processes (below this process), in KiB,
// and a line naming each.
std::pair<long, std::string> web_processes_resident() {
  long total = 0;
  std::string out;
  for (const Process& process : processes_below(::getpid())) {
    if (!process.name.starts_with("WebKitNetwork") && !process.name.starts_with("WebKitWebProc")) {
      continue;
    }
    const long kib = resident_kib(process.pid);
    total += kib;
    out += process.name + " " + std::to_string(kib / 1024) + " MiB; ";
  }
  return {total, out};
}

// The resident memory of the network processes and of the web processes (below this process),
// each kind summed, in KiB.
std::map<std::string, long> web_processes_by_kind() {
  std::map<std::string, long> kinds;
  for (const Process& process : processes_below(::getpid())) {
    if (process.name.starts_with("WebKitNetwork")) kinds["network"] += resident_kib(process.pid);
    if (process.name.starts_with("WebKitWebProc")) kinds["web"] += resident_kib(process.pid);
  }
  return kinds;
}

// Only the processes below the one asked for are found, however deep; one whose files cannot be
// read (it ended meanwhile: here a folder where its "stat" should be) is passed over.
TEST(ProcessesBelow, FindsTheDescendantsAndPassesOverProcessesThatAreGone) {
  testing::TempDir proc;
  proc.write("100/stat", "100 (storloom) S 1 100");
  proc.write("200/stat", "200 (WebKitNetworkProcess) S 100 100");
  proc.write("300/stat", "300 (bwrap) S 100 100");
  proc.write("301/stat", "301 (Web (Content) x) S 300 100");
  proc.write("400/stat", "400 (elsewhere) S 1 400");
  proc.write("401/stat", "401 (its child) S 400 400");
  stdfs::create_directories(proc.path() / "500" / "stat");
  stdfs::create_directories(proc.path() / "600");
  proc.write("self/stat", "100 (storloom) S 1 100");
  std::vector<std::pair<pid_t, std::string>> found;
  for (const Process& process : processes_below(100, proc.path())) {
    found.emplace_back(process.pid, process.name);
  }
  const std::vector<std::pair<pid_t, std::string>> expected = {
      {200, "WebKitNetworkProcess"}, {300, "bwrap"}, {301, "Web (Content) x"}};
  EXPECT_EQ(found, expected);
}

// Runs first, while the web processes hold only what the window and one short take cost. Each
// long take plays a while from the start, then a while after a seek, which makes the element
// read on from there; the network and web processes together grow by less than 64 MiB. The
// 10-minute take is CD quality (about 106 MB); the 30-minute one is 48 kHz 24-bit stereo (about
// 518 MB, silence: a header and the file extended to its size), played
// STORLOOM_TAKES_MEMORY_SECONDS (10) from the start and STORLOOM_TAKES_MEMORY_SEEK_SECONDS (5)
// after a seek to its middle. Prints what each kind of process held above its start, each 10 s.
TEST_F(TakesTest, LongTakesPlayInBoundedMemory) {
  const auto from_start =
      static_cast<double>(testing::count_from_env("STORLOOM_TAKES_MEMORY_SECONDS", 10));
  const auto after_seek =
      static_cast<double>(testing::count_from_env("STORLOOM_TAKES_MEMORY_SEEK_SECONDS", 5));
  expect_played(page_json(play_and_seek(named("Narrator_warm"))),
                make_take("Narrator_warm", "wav", 3.0), 3.0);
  page("window.__STORLOOM_TAKES__.stop(); return true;");

  const testing::WavFormat studio{.channels = 2, .sample_rate = 48000, .bits_per_sample = 24};
  const std::uint32_t half_hour_bytes = 1800u * 48000u * 6u;
  const stdfs::path half_hour = project_ / "audio" / "en" / "Narrator_half_hour_en.wav";
  testing::write_bytes(half_hour, testing::wav_header(studio, half_hour_bytes));
  stdfs::resize_file(half_hour, stdfs::file_size(half_hour) + half_hour_bytes);
  struct Case {
    std::string name;
    stdfs::path file;
    double from_start;  // seconds played from the start
    double seek_to;     // then the seek
    double after_seek;  // and the seconds played after it
  };
  for (const Case& c :
       {Case{"Narrator_long", make_take("Narrator_long", "wav", 600.0), 6.0, 450.0, 5.0},
        Case{"Narrator_half_hour", half_hour, from_start, 900.0, after_seek}}) {
    SCOPED_TRACE(c.name);
    const auto [before, before_text] = web_processes_resident();
    ASSERT_GT(before, 0) << "no web processes found";
    const std::string started = page(R"(
        const r = await window.__STORLOOM_TAKES__.play()" +
                                     js(named(c.name)) + R"();
        if (!r.ok) return r.failure;
        window.__long = r.value.audio;
        return 'playing';)");
    ASSERT_EQ(started, "\"playing\"");
    // Sampled at points of playback, not of time.
    long most = before;
    std::string most_text = before_text;
    std::map<std::string, long> most_of_kind;
    const std::map<std::string, long> start_of_kind = web_processes_by_kind();
    auto above_start = [&](const std::string& kind, long kib) {
      const auto start = start_of_kind.find(kind);
      return (kib - (start == start_of_kind.end() ? 0 : start->second)) / 1024;
    };
    const auto began = std::chrono::steady_clock::now();
    auto printed = began;
    auto sample_until = [&](double seconds) {
      ASSERT_TRUE(spin_until(
          [&] {
            const auto [now, text] = web_processes_resident();
            if (now > most) most = now, most_text = text;
            for (const auto& [kind, kib] : web_processes_by_kind()) {
              most_of_kind[kind] = std::max(most_of_kind[kind], kib);
            }
            const json::Value at = page_json("return window.__long.currentTime;");
            const auto clock = std::chrono::steady_clock::now();
            if (clock - printed >= std::chrono::seconds(10)) {
              printed = clock;
              std::string line;
              for (const auto& [kind, kib] : web_processes_by_kind()) {
                line += kind + " +" + std::to_string(above_start(kind, kib)) + " MiB; ";
              }
              std::printf("%s at %.0f s of the take (%.0f s): %s\n", c.name.c_str(),
                          at.is_number() ? at.get<double>() : -1.0,
                          std::chrono::duration<double>(clock - began).count(), line.c_str());
            }
            return at.is_number() && at.get<double>() > seconds;
          },
          std::chrono::seconds(static_cast<long>(seconds + 120))));
    };
    sample_until(c.from_start);
    page("window.__long.currentTime = " + std::to_string(c.seek_to) + "; return true;");
    sample_until(c.seek_to + c.after_seek);
    page("window.__STORLOOM_TAKES__.stop(); return true;");
    stdfs::remove(c.file);
    const long grown_mib = (most - before) / 1024;
    std::printf("%s: web processes before: %s\nat most while playing: %s\ngrowth: %ld MiB\n",
                c.name.c_str(), before_text.c_str(), most_text.c_str(), grown_mib);
    for (const auto& [kind, kib] : most_of_kind) {
      std::printf("%s: %s at most %ld MiB above its start\n", c.name.c_str(), kind.c_str(),
                  above_start(kind, kib));
    }
    EXPECT_LT(grown_mib, 64) << "before: " << before_text << " at most: " << most_text;
  }
}

TEST_F(TakesTest, WavOggAndMp3TakesPlayAndSeek) {
  struct Case {
    std::string name;
    std::string ext;
    double seconds;
  };
  for (const Case& c :
       {Case{"Narrator_wave", "wav", 3.0}, Case{"Narrator_vorbis", "ogg", 3.0},
        Case{"Narrator_mpeg", "mp3", 3.0}, Case{"Narrator_wave10", "wav", 600.0},
        Case{"Narrator_vorbis10", "ogg", 600.0}, Case{"Narrator_mpeg10", "mp3", 600.0}}) {
    SCOPED_TRACE(c.name);
    const stdfs::path take = make_take(c.name, c.ext, c.seconds);
    expect_played(page_json(play_and_seek(named(c.name))), take, c.seconds);
    page("window.__STORLOOM_TAKES__.stop(); return true;");
    stdfs::remove(take);
  }
}

TEST_F(TakesTest, ATakeReplacedOnDiskIsNotPlayedStale) {
  const stdfs::path take = make_take("Narrator_replaced", "wav", 3.0);
  json::Value first = page_json(play_and_seek(named("Narrator_replaced")));
  expect_played(first, take, 3.0);
  const std::string old_target = take_target(take);

  // The same size (another tone of the same length), then another size; the address stays the
  // same, the fingerprint does not, and the old listener address is refused.
  struct Case {
    std::string what;
    double seconds;
    double frequency;
  };
  for (const Case& c : {Case{"same size", 3.0, 660.0}, Case{"another size", 2.0, 880.0}}) {
    SCOPED_TRACE(c.what);
    const std::string previous = take_target(take);
    const std::string bytes =
        testing::sine_wav({.channels = 2, .sample_rate = 44100}, c.seconds, c.frequency);
    const stdfs::path fresh = take.string() + ".new";
    testing::write_bytes(fresh, bytes);
    // A modification time of its own, so the fingerprint differs however fast this runs.
    const timespec times[2] = {{0, UTIME_OMIT},
                               {1'700'000'000 + static_cast<long>(c.frequency), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
    stdfs::rename(fresh, take);
    EXPECT_EQ(status_of(take_port(), previous, take_host()), "HTTP/1.1 404 Not Found");
    json::Value again = page_json(play_and_seek(named("Narrator_replaced")));
    expect_played(again, take, c.seconds);
    EXPECT_EQ(again["url"], first["url"]);
    EXPECT_NE(again["asset"]["fingerprint"], first["asset"]["fingerprint"]);
    EXPECT_NE(again["src"], first["src"]);
  }
  EXPECT_EQ(page("const a = new Audio(); a.src = " + js(json::Value(first["src"])) + R"(;
                  try { await a.play(); a.pause(); return 'played'; } catch (e) { return e.name; })"),
            "\"NotSupportedError\"");
  EXPECT_EQ(status_of(take_port(), old_target, take_host()), "HTTP/1.1 404 Not Found");
}

// The round-trip a person makes again and again: a minute's take and a 10-minute one, each
// played, seeked and played on. STORLOOM_TAKES_PLAY_ROUNDS sets the rounds (2); prints the
// milliseconds from play() to the first progress of the 10-minute take in each round.
TEST_F(TakesTest, LongTakesPlayRoundAfterRound) {
  const std::size_t rounds = testing::count_from_env("STORLOOM_TAKES_PLAY_ROUNDS", 2);
  const stdfs::path minute = make_take("Narrator_minute", "wav", 60.0);
  const stdfs::path ten = make_take("Narrator_ten", "wav", 600.0);
  std::vector<double> first_ms;
  std::size_t failed = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    for (const auto& [name, file, seconds] :
         {std::tuple{"Narrator_minute", minute, 60.0}, std::tuple{"Narrator_ten", ten, 600.0}}) {
      SCOPED_TRACE(std::string(name) + " in round " + std::to_string(round));
      const json::Value seen = page_json(play_and_seek(named(name)));
      if (!seen.is_object() || seen.contains("failure")) ++failed;
      expect_played(seen, file, seconds);
      if (seconds == 600.0 && seen.is_object() && seen.contains("firstMs")) {
        first_ms.push_back(seen["firstMs"].get<double>());
      }
      page("window.__STORLOOM_TAKES__.stop(); return true;");
    }
  }
  std::sort(first_ms.begin(), first_ms.end());
  std::string times;
  for (double ms : first_ms) times += std::to_string(static_cast<long>(ms)) + " ";
  std::printf(
      "rounds %zu, failed plays %zu; play() to first progress of the 10-minute take, "
      "sorted (ms): %s; median %ld ms\n",
      rounds, failed, times.c_str(),
      first_ms.empty() ? 0L : static_cast<long>(first_ms[first_ms.size() / 2]));
  EXPECT_EQ(failed, 0u);
  stdfs::remove(minute);
  stdfs::remove(ten);
}

// Takes with long headers before their audio start no later than at full speed: a 1-minute WAV
// with a LIST chunk of 16 MiB before its data, and a 1-minute Ogg with a comment of 8.4 MB (a
// cover picture, say), each played in the window, whose takes' listener paces them, and in a
// second window of an App whose listener does not, which lives only for this test. Each of
// STORLOOM_TAKES_LEAD_ROUNDS (2) rounds plays each take in both windows, first in the one the
// previous round played second. Prints, for each take and window, the plays, the stalls (a play
// that stood still after its start) and other failures, the player's restarts of a take that
// stood still, and the milliseconds from play() to the first progress.
TEST_F(TakesTest, TakesWithLongHeadersStartPlaying) {
  const std::size_t rounds = testing::count_from_env("STORLOOM_TAKES_LEAD_ROUNDS", 2);
  const stdfs::path listed = make_listed_take("Narrator_listed");
  const stdfs::path covered = make_covered_take("Narrator_covered");

  // The App whose takes' listener does not pace, and its window: closed, and the listener
  // stopped, however the test ends.
  struct FullSpeed {
    std::shared_ptr<framework::App> app;
    std::shared_ptr<MainWindow*> window = std::make_shared<MainWindow*>(nullptr);
    ~FullSpeed() {
      if (*window != nullptr) (*window)->close();
      spin_until([this] { return *window == nullptr; });
      if (app) app->state<audio::TakeServer>()->stop();
    }
  } full;
  auto full_app = new_app(dir_->path() / "full-speed",
                          std::make_shared<shell::gtk::ConfirmDialogs>(), {.rate = 0});
  ASSERT_TRUE(full_app.has_value()) << full_app.error();
  full.app = std::move(*full_app);
  auto full_window =
      open_main_window({context_, full.app, "", [](const std::string&) {},
                        [](const std::string&) {}, [closed = full.window] { *closed = nullptr; }});
  ASSERT_TRUE(full_window.has_value()) << full_window.error();
  *full.window = *full_window;
  json::Value opened = invoke("storloom_open_project", {{"path", project_.string()}}, *full.window);
  ASSERT_TRUE(opened.contains("ok")) << js(opened);

  struct Way {
    std::string what;
    MainWindow* window;
    const audio::TakeServer& server;
  };
  const std::vector<Way> ways = {
      {"paced", window_, takes()},
      {"full speed", *full.window, *full.app->state<audio::TakeServer>()}};
  for (const auto& [name, file] :
       {std::pair{"Narrator_listed", listed}, std::pair{"Narrator_covered", covered}}) {
    std::vector<std::vector<double>> times(ways.size());
    std::vector<std::size_t> stalls(ways.size()), failures(ways.size()), restarts(ways.size()),
        nudges(ways.size());
    for (std::size_t round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < ways.size(); ++i) {
        const std::size_t way = (i + round) % ways.size();
        const Way& w = ways[way];
        SCOPED_TRACE(std::string(name) + " " + w.what + " in round " + std::to_string(round));
        const json::Value seen = page_json(play_and_seek(named(name)), w.window);
        expect_played(seen, file, 60.0, w.server);
        if (seen.is_object() && seen.contains("firstMs")) {
          times[way].push_back(seen["firstMs"].get<double>());
          restarts[way] += static_cast<std::size_t>(seen["restarts"].get<double>());
          nudges[way] += static_cast<std::size_t>(seen["nudges"].get<double>());
        } else if (js(seen).find("stalled") != std::string::npos) {
          ++stalls[way];
        } else {
          ++failures[way];
        }
        page("window.__STORLOOM_TAKES__.stop(); return true;", w.window);
      }
    }
    std::string line;
    for (std::size_t way = 0; way < ways.size(); ++way) {
      std::vector<double>& t = times[way];
      std::sort(t.begin(), t.end());
      const auto ms = [&](std::size_t at) { return t.empty() ? 0L : static_cast<long>(t[at]); };
      line += (way ? "; " : "") + ways[way].what + ": " + std::to_string(rounds) + " plays, " +
              std::to_string(stalls[way]) + " stalls, " + std::to_string(failures[way]) +
              " other failures, " + std::to_string(nudges[way]) + " seeks and " +
              std::to_string(restarts[way]) +
              " loads again by the player, play() to the first progress median " +
              std::to_string(ms(t.size() / 2)) + " ms, at most " +
              std::to_string(ms(t.empty() ? 0 : t.size() - 1)) + " ms";
    }
    std::printf("%s: %s\n", name, line.c_str());
    stdfs::remove(file);
  }
}

// A take played from a start mark answers at its mark, not muted, and moves on past it within
// kPlaysOnWithinMs of that answer, or of its being back at its place where the player's watch
// loaded it again, in every one of STORLOOM_TAKES_MARK_ROUNDS (3) rounds of each kind. Prints,
// for each kind, the milliseconds from play() to its answer and from there (or from its being
// back) to the take moving on, the loads again, and how many plays were loaded again. (The Ogg
// with a long comment takes a few seconds to load before it can play at all, from its start as
// from a mark, and as long again when loaded again.)
TEST_F(TakesTest, TakesPlayOnFromAStartMark) {
  const std::size_t rounds = testing::count_from_env("STORLOOM_TAKES_MARK_ROUNDS", 3);
  constexpr int kMarkMs = 5000;
  const auto ms = [](const json::Value& value) {
    return value.is_number() ? std::to_string(static_cast<long>(value.get<double>())) : "-";
  };
  std::size_t loaded_again = 0;
  for (const KindOfTake& kind : minute_takes()) {
    std::string times;
    for (std::size_t round = 0; round < rounds; ++round) {
      SCOPED_TRACE(kind.name + " in round " + std::to_string(round));
      const json::Value seen = page_json(play_from_mark(named(kind.name), kMarkMs));
      ASSERT_TRUE(seen.is_object() && !seen.contains("failure")) << js(seen);
      EXPECT_NEAR(seen["answeredAt"].get<double>(), kMarkMs / 1000.0, 0.25) << js(seen);
      EXPECT_TRUE(seen["movedMs"].is_number()) << "stood still at its mark: " << js(seen);
      EXPECT_FALSE(seen["state"]["muted"].get<bool>()) << js(seen);
      EXPECT_FALSE(seen["state"]["paused"].get<bool>()) << js(seen);
      const auto loads = static_cast<std::size_t>(seen["loads"].get<double>());
      loaded_again += loads > 0 ? 1 : 0;
      times += ms(seen["answerMs"]) + "+" + ms(seen["movedMs"]) +
               (loads > 0 ? " (loaded again " + std::to_string(loads) + ")" : "") + " ";
      page("window.__STORLOOM_TAKES__.stop(); return true;");
    }
    std::printf("%s from a %d ms mark, ms to the answer + from there to moving on: %s\n",
                kind.name.c_str(), kMarkMs, times.c_str());
  }
  std::printf("plays loaded again by the player: %zu of %zu\n", loaded_again,
              rounds * minute_takes().size());
}

// The page plays a take through its player from its start and, past half a second, seeks
// `seeks` times during play (to 90 %, 30 %, 60 %, 15 %, 75 % and 45 % of it, in turn), each time
// waiting for the seek to land and the take to move 0.3 s on from there. Answers the seeks it
// made, how many times the player loaded the take again, and what stood still (null when nothing
// did): {seeks, loads, stood}, or {failure}.
std::string seek_often(const json::Value& take, std::size_t seeks) {
  return element_waits() + "const take = " + js(take) + ", seeks = " + std::to_string(seeks) + R"(;
    const started = await window.__STORLOOM_TAKES__.play(take);
    if (!started.ok) return {failure: started.failure};
    const a = started.value.audio;
    let loads = 0, done = 0;
    a.addEventListener('emptied', () => { loads += 1; });
    const more = () => ({loads, seeks: done});
    const places = [0.9, 0.3, 0.6, 0.15, 0.75, 0.45];
    try {
      await until(a, () => a.currentTime > 0.5 && Number.isFinite(a.duration), 'the first half second', more);
      for (; done < seeks; done += 1) {
        let landed = null;
        a.addEventListener('seeked', () => { landed = a.currentTime; }, {once: true});
        a.currentTime = a.duration * places[done % places.length];
        await until(a, () => landed !== null, 'the seek', more);
        await until(a, () => a.currentTime > landed + 0.3, 'playback after the seek', more);
      }
    } catch (e) {
      return {seeks: done, loads, stood: String(e)};
    }
    return {seeks: done, loads, stood: null};)";
}

// Takes with long headers, each played STORLOOM_TAKES_SEEK_ROUNDS (1) times with kSeeksPerPlay
// seeks during play, play on after every seek, through the player's load again where one stood
// still. Prints the seeks, the plays the player loaded again and the plays that stood still.
TEST_F(TakesTest, TakesWithLongHeadersPlayOnAfterEverySeekDuringPlay) {
  const std::size_t rounds = testing::count_from_env("STORLOOM_TAKES_SEEK_ROUNDS", 1);
  constexpr std::size_t kSeeksPerPlay = 12;
  for (const auto& [name, file] :
       {std::pair{"Narrator_seeks_listed", make_listed_take("Narrator_seeks_listed")},
        std::pair{"Narrator_seeks_covered", make_covered_take("Narrator_seeks_covered")}}) {
    std::size_t seeks = 0, loaded_again = 0, stood = 0;
    for (std::size_t round = 0; round < rounds; ++round) {
      SCOPED_TRACE(std::string(name) + " in round " + std::to_string(round));
      const json::Value seen = page_json(seek_often(named(name), kSeeksPerPlay));
      page("window.__STORLOOM_TAKES__.stop(); return true;");
      ASSERT_TRUE(seen.is_object() && !seen.contains("failure")) << js(seen);
      seeks += static_cast<std::size_t>(seen["seeks"].get<double>());
      loaded_again += seen["loads"].get<double>() > 0 ? 1 : 0;
      if (!seen["stood"].is_null()) {
        ++stood;
        ADD_FAILURE() << "stood still after a seek: " << js(seen);
      }
    }
    std::printf(
        "%s: %zu plays, %zu seeks during play, %zu plays loaded again by the player, %zu "
        "stood still\n",
        name, rounds, seeks, loaded_again, stood);
    stdfs::remove(file);
  }
}

// A take played from a mark past its end answers at its end, ended and not muted, and the next
// play of it plays on from its start, not muted: each kind.
TEST_F(TakesTest, ATakePlayedFromAMarkPastItsEndAnswersAtItsEnd) {
  for (const KindOfTake& kind : minute_takes()) {
    SCOPED_TRACE(kind.name);
    const json::Value seen =
        page_json(element_waits() + "const take = " + js(named(kind.name)) + R"(;
      const player = window.__STORLOOM_TAKES__;
      const past = await player.play(take, {startMs: 70000});
      if (!past.ok) return {failure: past.failure};
      const end = {ended: past.value.audio.ended, state: JSON.parse(seen(past.value.audio))};
      const next = await player.play(take);
      if (!next.ok) return {end, failure: next.failure};
      const a = next.value.audio;
      let moved = true;
      await until(a, () => a.currentTime > 0.25, 'the next play to move on').catch(() => moved = false);
      return {end, moved, next: JSON.parse(seen(a))};)");
    ASSERT_TRUE(seen.is_object() && !seen.contains("failure")) << js(seen);
    const json::Value& end = seen["end"];
    EXPECT_EQ(end["ended"], true) << js(seen);
    EXPECT_NEAR(end["state"]["currentTime"].get<double>(), end["state"]["duration"].get<double>(),
                0.25)
        << js(seen);
    EXPECT_EQ(end["state"]["muted"], false) << js(seen);
    EXPECT_EQ(seen["moved"], true) << js(seen);
    EXPECT_EQ(seen["next"]["muted"], false) << js(seen);
    page("window.__STORLOOM_TAKES__.stop(); return true;");
  }
}

// A take that plays well from a mark of kLoadAgainMarkS, made to stand still half a second past
// it until the player loads it again at its place, is not heard before that place and moves on
// past it within kPlaysOnWithinMs of the load, not muted: a WAV, an Ogg and a VBR MP3. (The Ogg
// with a long comment needs longer than that to load before it can play at all.)
TEST_F(TakesTest, ATakeLoadedAgainAtItsPlacePlaysOnFromThere) {
  for (const KindOfTake& kind : minute_takes()) {
    if (kind.name == "Narrator_minute_covered") continue;
    SCOPED_TRACE(kind.name);
    const json::Value seen = page_json(play_and_load_again(named(kind.name)));
    ASSERT_TRUE(seen.is_object() && !seen.contains("failure")) << js(seen);
    EXPECT_TRUE(seen["movedMs"].is_number()) << "stood still at its place: " << js(seen);
    EXPECT_TRUE(seen["heard"].is_null()) << "heard before its place: " << js(seen);
    const double place = seen["place"].get<double>();
    EXPECT_GT(place, kLoadAgainMarkS + 0.5) << js(seen);
    // Played on from its place, not from its start.
    EXPECT_GT(seen["state"]["currentTime"].get<double>(), place) << js(seen);
    EXPECT_FALSE(seen["state"]["muted"].get<bool>()) << js(seen);
    std::printf("%s loaded again at %.2f s: moved on after %s ms\n", kind.name.c_str(), place,
                seen["movedMs"].is_number()
                    ? std::to_string(static_cast<long>(seen["movedMs"].get<double>())).c_str()
                    : "-");
    page("window.__STORLOOM_TAKES__.stop(); return true;");
  }
}

TEST_F(TakesTest, TheAssetAnswerCarriesTheTakesRevisionAsItsETag) {
  const stdfs::path take = make_take("Narrator_headers", "wav", 1.0);
  json::Value answer = invoke("storloom_audio_stream_url", named("Narrator_headers"));
  ASSERT_TRUE(answer.contains("ok")) << js(answer);
  json::Value seen = page_json("const r = await fetch(" + js(answer["ok"]["url"]) + R"();
      const bytes = await r.arrayBuffer();
      return {status: r.status, etag: r.headers.get('ETag'), type: r.headers.get('Content-Type'),
              length: bytes.byteLength};)");
  EXPECT_EQ(seen["status"], 200) << js(seen);
  EXPECT_EQ(seen["etag"], "\"" + *fs::revision_of(take) + "\"");
  EXPECT_EQ(seen["etag"], "\"" + answer["ok"]["asset"]["fingerprint"].get<std::string>() + "\"");
  EXPECT_EQ(seen["length"], static_cast<std::int64_t>(stdfs::file_size(take)));
}

TEST_F(TakesTest, ATakeOutsideTheProjectOrNeverAllowedIsNeverPlayed) {
  // A take that is a link to a file outside the project: the lookup passes over it.
  const auto outside = dir_->write("elsewhere/secret.wav", sine(1.0));
  stdfs::create_directories(project_ / "audio" / "en");
  stdfs::create_symlink(outside, project_ / "audio" / "en" / "Narrator_outside_en.wav");
  json::Value refused = page_json(R"(
      const r = await window.__STORLOOM_TAKES__.play()" +
                                  js(named("Narrator_outside")) + R"();
      return r.ok ? 'played' : r.failure;)");
  EXPECT_EQ(refused["reason"], "not-found") << js(refused);
  // Nor does the listener serve the link, or the file outside, by their addresses.
  EXPECT_EQ(status_of(take_port(), take_target(project_ / "audio/en/Narrator_outside_en.wav"),
                      take_host()),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_of(take_port(), take_target(outside), take_host()), "HTTP/1.1 404 Not Found");

  // A file whose address the core never made: the asset scheme refuses the page's fetch and
  // the media element alike.
  const auto unasked = dir_->write("My Story #1/audio/en/Narrator_unasked_en.wav", sine(1.0));
  const std::string address = framework::asset_address(unasked);
  EXPECT_EQ(page("try { await fetch(" + js(json::Value(address)) +
                 "); return 'fetched'; } catch (e) { return e.name; }"),
            "\"TypeError\"");
  EXPECT_EQ(page("const a = new Audio(); a.src = " + js(json::Value(address)) + R"(;
                  try { await a.play(); a.pause(); return 'played'; } catch (e) { return e.name; })"),
            "\"NotSupportedError\"");

  // A take played once and then turned into a link out of the project: neither the lookup nor
  // the scope, which keeps the file it allowed, lets the new target through.
  const stdfs::path turned = make_take("Narrator_turned", "wav", 1.0);
  json::Value answer = invoke("storloom_audio_stream_url", named("Narrator_turned"));
  ASSERT_TRUE(answer.contains("ok")) << js(answer);
  const std::string played_target = take_target(turned);
  stdfs::remove(turned);
  stdfs::create_symlink(outside, turned);
  EXPECT_EQ(status_of(take_port(), played_target, take_host()), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_of(take_port(), take_target(turned), take_host()), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(page("try { await fetch(" + js(answer["ok"]["url"]) +
                 "); return 'fetched'; } catch (e) { return e.name; }"),
            "\"TypeError\"");
  refused = page_json(R"(
      const r = await window.__STORLOOM_TAKES__.play()" +
                      js(named("Narrator_turned")) + R"();
      return r.ok ? 'played' : r.failure;)");
  EXPECT_EQ(refused["reason"], "not-found") << js(refused);
}

TEST_F(TakesTest, TheListenerAnswersOnlyItsOwnAddressesWithTheToken) {
  const stdfs::path take = make_take("Narrator_plain", "wav", 1.0);
  json::Value answer = invoke("storloom_audio_stream_url", named("Narrator_plain"));
  ASSERT_TRUE(answer.contains("ok")) << js(answer);
  EXPECT_EQ(page("return window.__STORLOOM_TAKE_SERVER__;"), js(json::Value(take_server())));
  const std::string target = take_target(take);
  const std::string token_part = target.substr(0, target.find('/', 1));
  std::string wrong_token = token_part;
  wrong_token.back() = wrong_token.back() == 'a' ? 'b' : 'a';
  const std::string size = std::to_string(stdfs::file_size(take));
  struct Case {
    std::string what;
    std::string target;
    std::string host;
    std::string extra;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"the take", target, take_host(), "", "HTTP/1.1 200 OK"},
      {"a range", target, take_host(), "Range: bytes=0-99\r\n", "HTTP/1.1 206 Partial Content"},
      {"a range past the end", target, take_host(), "Range: bytes=" + size + "-\r\n",
       "HTTP/1.1 416 Range Not Satisfiable"},
      {"no token", target.substr(token_part.size()), take_host(), "", "HTTP/1.1 404 Not Found"},
      {"a wrong token", wrong_token + target.substr(token_part.size()), take_host(), "",
       "HTTP/1.1 404 Not Found"},
      {"another host", target, "storloom.example:" + std::to_string(take_port()), "",
       "HTTP/1.1 404 Not Found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_of(take_port(), c.target, c.host, c.extra), c.status) << c.what;
  }
}

}  // namespace
}  // namespace storloom::e2e
