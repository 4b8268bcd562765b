// Takes play in the real window: the page's take player asks storloom_audio_stream_url, fetches
// the take from the asset scheme, plays a Blob of it in an audio element through WebKit's
// GStreamer player, and seeks in it. WAV, Ogg Vorbis and MP3 takes are made at test time (the
// WAV here, the others with oggenc and lame).
//
// The machine may have no sound device (CI, Xvfb): the test, and only the test, ranks every
// audio sink out of autoaudiosink's choice, so it falls back to a fakesink that keeps the clock
// (playback still takes real time). The application never changes the audio settings.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app_window.h"
#include "codec/base64.h"
#include "framework/app.h"
#include "framework/asset_scope.h"
#include "framework/context.h"
#include "fs/revision.h"
#include "json/json.h"
#include "page_driver.h"
#include "shell/gtk/confirm_dialog.h"
#include "shell/gtk/main_window.h"
#include "support/temp_dir.h"
#include "support/wav_writer.h"

namespace storloom::e2e {
namespace {

namespace stdfs = std::filesystem;
using shell::gtk::MainWindow;

// The sinks autoaudiosink would try; ranked out, it falls back to a fakesink that syncs.
constexpr const char* kNoAudioSinks =
    "pulsesink:NONE,alsasink:NONE,jackaudiosink:NONE,oss4sink:NONE,osssink:NONE,"
    "pipewiresink:NONE,openalsink:NONE,sdlaudiosink:NONE";

std::string js(const json::Value& value) { return json::value_to_string(value); }

// A mono 16-bit 44.1 kHz sine of `seconds`.
std::string sine(double seconds, double frequency = 440.0) {
  return testing::sine_wav({.channels = 1, .sample_rate = 44100}, seconds, frequency);
}

// Writes `bytes` to `file` the way an editor saves: a new file renamed over the old one.
void replace_file(const stdfs::path& file, const std::string& bytes) {
  const stdfs::path fresh = file.string() + ".new";
  testing::write_bytes(fresh, bytes);
  stdfs::rename(fresh, file);
}

void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// The page plays a take through its player and drives it: play, past 0.5 s, a seek to the
// middle, on from there. Answers what it saw, or {failure} when the player refused.
std::string play_and_seek(const json::Value& take) {
  return "const take = " + js(take) + R"(;
    const player = window.__STORLOOM_TAKES__;
    const started = await player.play(take);
    if (!started.ok) return {failure: started.failure};
    const a = started.value.audio;
    const until = (test, ms, what) => new Promise((resolve, reject) => {
      const t0 = performance.now();
      const check = () => {
        if (test()) resolve();
        else if (a.error) reject(new Error(`media error ${a.error.code}: ${a.error.message}`));
        else if (performance.now() - t0 > ms) reject(new Error(`gave up waiting for ${what} at ${a.currentTime}`));
        else setTimeout(check, 20);
      };
      check();
    });
    await until(() => a.currentTime > 0.5, 20000, 'the first half second');
    const passed = a.currentTime;
    await until(() => Number.isFinite(a.duration) && a.duration > 0, 5000, 'the duration');
    const duration = a.duration;
    const target = duration / 2;
    const seeked = new Promise((resolve) => a.addEventListener('seeked', resolve, {once: true}));
    a.currentTime = target;
    await seeked;
    const landed = a.currentTime;
    await until(() => a.currentTime > landed + 0.3, 20000, 'playback after the seek');
    return {url: started.value.url, asset: started.value.asset, src: a.src, passed, duration,
            target, landed, after: a.currentTime, paused: a.paused, held: player.held()};)";
}

class TakesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    // The web view keeps its data and cache below these; keep them out of the real home.
    ::setenv("XDG_DATA_HOME", (dir_->path() / "web-data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_->path() / "web-cache").c_str(), 1);
    // Before the web view starts its processes, which inherit it.
    ::setenv("GST_PLUGIN_FEATURE_RANK", kNoAudioSinks, 1);
    auto built = framework::generated_context();
    ASSERT_TRUE(built.has_value()) << built.error();
    context_ = std::make_shared<const framework::Context>(std::move(*built));
    auto app = new_app(dir_->path(), std::make_shared<shell::gtk::ConfirmDialogs>());
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::move(*app);
    auto window = open_main_window({context_, app_, "", [](const std::string&) {},
                                    [](const std::string&) {}, [] { window_ = nullptr; }});
    ASSERT_TRUE(window.has_value()) << window.error();
    window_ = *window;

    // A project whose folder name needs encoding in the address.
    project_ = dir_->path() / "My Story #1";
    dir_->write("My Story #1/project.storloom.json", R"({"id": "proj-1", "name": "Story"})");
    json::Value opened = invoke("storloom_open_project", {{"path", project_.string()}});
    ASSERT_TRUE(opened.contains("ok")) << js(opened);
  }

  static void TearDownTestSuite() {
    if (window_ != nullptr) window_->close();
    spin_until([] { return window_ == nullptr; });
    app_.reset();
    context_.reset();
    delete dir_;
  }

  void TearDown() override { page("window.__STORLOOM_TAKES__.stop(); return true;"); }

  static std::string page(const std::string& body) {
    auto result = run_in_page(window_->view(), body);
    return result ? *result : "threw: " + result.error();
  }

  static json::Value page_json(const std::string& body) {
    const std::string text = page(body);
    auto value = json::parse_strict(text);
    return value ? *value : json::Value(text);
  }

  static json::Value invoke(const std::string& command, const json::Value& args) {
    return page_json("return await window.__STORLOOM__.invoke(" + js(json::Value(command)) + ", " +
                     js(args) + ");");
  }

  // A named take of the line in "en": audio/en/<name>_en.<ext> from `seconds` of sine.
  static stdfs::path make_take(const std::string& name, const std::string& ext, double seconds) {
    const stdfs::path take = project_ / "audio" / "en" / (name + "_en." + ext);
    const std::string wav = sine(seconds);
    if (ext == "wav") {
      replace_file(take, wav);
      return take;
    }
    const auto source = dir_->write("sources/" + name + ".wav", wav);
    stdfs::create_directories(take.parent_path());
    if (ext == "ogg") run("oggenc -Q -o '" + take.string() + "' '" + source.string() + "'");
    if (ext == "mp3") run("lame --quiet '" + source.string() + "' '" + take.string() + "'");
    return take;
  }

  static json::Value named(const std::string& name) {
    return {{"string", "a1b2#line.text"}, {"locale", "en"}, {"name", name}};
  }

  // Checks what play_and_seek saw of a take `seconds` long kept at `file`.
  static void expect_played(json::Value seen, const stdfs::path& file, double seconds) {
    ASSERT_TRUE(seen.is_object()) << js(seen);
    ASSERT_FALSE(seen.contains("failure")) << js(seen);
    EXPECT_EQ(seen["url"], framework::asset_address(file));
    EXPECT_EQ(seen["asset"]["fingerprint"], *fs::revision_of(file));
    EXPECT_TRUE(seen["src"].get<std::string>().starts_with("blob:")) << js(seen);
    EXPECT_GT(seen["passed"].get<double>(), 0.5);
    const double duration = seen["duration"].get<double>();
    EXPECT_NEAR(duration, seconds, seconds * 0.02) << js(seen);
    EXPECT_NEAR(seen["landed"].get<double>(), seen["target"].get<double>(), 0.25) << js(seen);
    EXPECT_GT(seen["after"].get<double>(), seen["landed"].get<double>() + 0.3) << js(seen);
    EXPECT_LE(seen["after"].get<double>(), duration) << js(seen);
    EXPECT_FALSE(seen["paused"].get<bool>()) << js(seen);
    EXPECT_EQ(seen["held"], 1) << js(seen);
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline stdfs::path project_;
  static inline std::shared_ptr<const framework::Context> context_;
  static inline std::shared_ptr<framework::App> app_;
  static inline MainWindow* window_ = nullptr;
};

TEST_F(TakesTest, WavOggAndMp3TakesPlayAndSeek) {
  struct Case {
    std::string name;
    std::string ext;
    double seconds;
  };
  for (const Case& c : {Case{"Narrator_wave", "wav", 3.0}, Case{"Narrator_vorbis", "ogg", 3.0},
                        Case{"Narrator_mpeg", "mp3", 3.0}}) {
    SCOPED_TRACE(c.ext);
    const stdfs::path take = make_take(c.name, c.ext, c.seconds);
    expect_played(page_json(play_and_seek(named(c.name))), take, c.seconds);
  }
}

TEST_F(TakesTest, ATakeReplacedOnDiskIsNotPlayedStale) {
  const stdfs::path take = make_take("Narrator_replaced", "wav", 3.0);
  json::Value first = page_json(play_and_seek(named("Narrator_replaced")));
  expect_played(first, take, 3.0);
  const std::string old_source = first["src"].get<std::string>();

  // Another length, so the bytes played tell which take it was; the address stays the same.
  replace_file(take, sine(2.0, 660.0));
  json::Value second = page_json(play_and_seek(named("Narrator_replaced")));
  expect_played(second, take, 2.0);
  EXPECT_EQ(second["url"], first["url"]);
  EXPECT_NE(second["asset"]["fingerprint"], first["asset"]["fingerprint"]);
  EXPECT_NE(second["src"], first["src"]);
  // The first take's Blob was let go: its object URL no longer plays.
  EXPECT_EQ(page("const a = new Audio(); a.src = " + js(json::Value(old_source)) + R"(;
                  try { await a.play(); a.pause(); return 'played'; } catch (e) { return e.name; })"),
            "\"NotSupportedError\"");
}

TEST_F(TakesTest, ATakeChangedBetweenItsAnswerAndItsFetchIsCaughtByItsETag) {
  const stdfs::path take = make_take("Narrator_raced", "wav", 3.0);
  // The page's next fetch first keeps a new take of the line (2 s instead of 3), as a recording
  // kept from another part of the window would, so the fetched bytes are newer than the answer.
  const std::string newer = codec::base64_encode(sine(2.0, 660.0));
  ASSERT_EQ(page(R"(
    const real = window.fetch;
    window.__fetches = [];
    window.fetch = async (url, init) => {
      window.__fetches.push(url);
      if (window.__fetches.length === 1) {
        const kept = await window.__STORLOOM__.invoke('storloom_audio_save', {assetKey: 'a1b2__line-text',
            locale: 'en', format: 'wav', name: 'Narrator_raced', data: )" +
                 js(json::Value(newer)) + R"(});
        if (!('ok' in kept)) throw new Error(JSON.stringify(kept));
      }
      return real(url, init);
    };
    window.__realFetch = real;
    return true;)"),
            "true");
  json::Value seen = page_json(play_and_seek(named("Narrator_raced")));
  page("window.fetch = window.__realFetch; return true;");
  expect_played(seen, take, 2.0);
  EXPECT_EQ(page("return window.__fetches.length;"), "2");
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
  EXPECT_EQ(page("return window.__STORLOOM_TAKES__.held();"), "0");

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
  stdfs::remove(turned);
  stdfs::create_symlink(outside, turned);
  EXPECT_EQ(page("try { await fetch(" + js(answer["ok"]["url"]) +
                 "); return 'fetched'; } catch (e) { return e.name; }"),
            "\"TypeError\"");
  refused = page_json(R"(
      const r = await window.__STORLOOM_TAKES__.play()" +
                      js(named("Narrator_turned")) + R"();
      return r.ok ? 'played' : r.failure;)");
  EXPECT_EQ(refused["reason"], "not-found") << js(refused);
}

// By hand: the memory a 10-minute take costs the window's processes while it plays through the
// Blob. Run with --gtest_also_run_disabled_tests; prints the resident sizes.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

std::string children_resident() {
  std::string out;
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent != ::getpid()) continue;
    const std::string comm = text.substr(text.find('(') + 1, close - text.find('(') - 1);
    out += comm + " " + std::to_string(resident_kib(std::stoi(name)) / 1024) + " MiB; ";
  }
  return out + "test process " + std::to_string(resident_kib(::getpid()) / 1024) + " MiB";
}

// Runs `body` in the page as the application runs its main loop (blocking in poll until
// something happens), not as spin_until does, which sleeps 2 ms whenever nothing is pending:
// the asset scheme hands its body over in 8 KiB reads on the main loop, so those sleeps would
// make a long take's fetch many times slower than in the application.
std::string page_in_main_loop(WebKitWebView* view, const std::string& body) {
  struct Outcome {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::string text = "the page did not answer";
  };
  auto* outcome = new Outcome;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          char* json = jsc_value_to_json(value, 0);
          out->text = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        } else {
          out->text = std::string("threw: ") + (error ? error->message : "");
          g_clear_error(&error);
        }
        g_main_loop_quit(out->loop);
      },
      outcome);
  const guint guard = g_timeout_add_seconds(
      240,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      outcome->loop);
  g_main_loop_run(outcome->loop);
  g_source_remove(guard);
  std::string text = outcome->text;
  // The outcome stays with the callback should it come after the guard gave up.
  if (text != "the page did not answer") {
    g_main_loop_unref(outcome->loop);
    delete outcome;
  }
  return text;
}

TEST_F(TakesTest, DISABLED_MemoryOfATenMinuteTake) {
  // CD quality: 44.1 kHz, 16-bit stereo, 600 s (about 106 MB); two of them, played in turn.
  for (const char* name : {"Narrator_long", "Narrator_longer"}) {
    testing::write_bytes(project_ / "audio" / "en" / (std::string(name) + "_en.wav"),
                         testing::sine_wav({.channels = 2, .sample_rate = 44100}, 600.0));
  }
  std::printf("before: %s\n", children_resident().c_str());
  for (const char* name : {"Narrator_long", "Narrator_longer"}) {
    const std::string seen = page_in_main_loop(window_->view(), R"(
        const t0 = performance.now();
        const r = await window.__STORLOOM_TAKES__.play()" + js(named(name)) +
                                                                    R"();
        if (!r.ok) return r.failure;
        const t1 = performance.now();
        const a = r.value.audio;
        await new Promise((resolve) => { const c = () => a.currentTime > 0.2 ? resolve() : setTimeout(c, 20); c(); });
        a.currentTime = 450;
        await new Promise((resolve) => a.addEventListener('seeked', resolve, {once: true}));
        const t2 = performance.now();
        return {duration: a.duration, at: a.currentTime, playMs: Math.round(t1 - t0),
                onAndSeekMs: Math.round(t2 - t1), held: window.__STORLOOM_TAKES__.held()};)");
    std::printf("playing %s %s: %s\n", name, seen.c_str(), children_resident().c_str());
  }
  page("window.__STORLOOM_TAKES__.stop(); return true;");
  spin_until([] { return false; }, std::chrono::seconds(3));
  std::printf("stopped: %s\n", children_resident().c_str());
}

}  // namespace
}  // namespace storloom::e2e
