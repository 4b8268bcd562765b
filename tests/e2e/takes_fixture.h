// What the window's take tests share: a window on a project whose folder name needs encoding,
// takes made at test time (the WAV here, the others with oggenc, lame and vorbiscomment) in the
// test's temporary folder, and the page scripts' waits on an audio element.
//
// The machine may have no sound device (CI, Xvfb): the tests, and only the tests, rank every
// audio sink out of autoaudiosink's choice, so it falls back to a fakesink that keeps the clock
// (playback still takes real time). The application never changes the audio settings.
//
// STORLOOM_TAKES_DISK_LOAD (0) writers keep the disk busy while the tests run, each writing a
// file of 4 MiB, syncing it, renaming it and removing it, again and again.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_window.h"
#include "audio/take_server.h"
#include "framework/app.h"
#include "framework/asset_scope.h"
#include "framework/context.h"
#include "fs/revision.h"
#include "json/json.h"
#include "page_driver.h"
#include "shell/gtk/confirm_dialog.h"
#include "shell/gtk/main_window.h"
#include "support/temp_dir.h"
#include "support/test_sizes.h"
#include "support/wav_writer.h"

namespace storloom::e2e {

namespace stdfs = std::filesystem;
using shell::gtk::MainWindow;

// The sinks autoaudiosink would try; ranked out, it falls back to a fakesink that syncs.
inline constexpr const char* kNoAudioSinks =
    "pulsesink:NONE,alsasink:NONE,jackaudiosink:NONE,oss4sink:NONE,osssink:NONE,"
    "pipewiresink:NONE,openalsink:NONE,sdlaudiosink:NONE";

std::string js(const json::Value& value);

// A mono 16-bit 44.1 kHz sine of `seconds`.
std::string sine(double seconds, double frequency = 440.0);

// Writes `bytes` to `file` the way an editor saves: a new file renamed over the old one.
void replace_file(const stdfs::path& file, const std::string& bytes);

// Runs a shell command quietly; it must succeed.
void run(const std::string& command);

// What the page scripts share: `seen(a, more)`, the JSON text of what the element `a` shows (with
// the members of `more`; `muted` is the element's own, read with `ownMuted`, whatever the page
// reads), and `until(a, test, what, more)`, which waits for `test` and gives up well before the
// page driver's own limit, with what the element showed (and `more()`): on a take that has begun
// and then stands still while not paused for kStallMs (well past the player's own restart of such
// a take), on a media error, or after kWaitMs.
constexpr int kStallMs = 8000;
constexpr int kWaitMs = 40000;
std::string element_waits();

// Writers that keep the disk busy in `folder` until dropped (none for a count of 0).
class DiskLoad {
 public:
  DiskLoad(const stdfs::path& folder, std::size_t writers);
  ~DiskLoad();
  DiskLoad(const DiskLoad&) = delete;
  DiskLoad& operator=(const DiskLoad&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> written_{0};
  std::vector<std::thread> threads_;
};

class TakesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    disk_load_ = new DiskLoad(dir_->path() / "disk-load",
                              testing::count_from_env("STORLOOM_TAKES_DISK_LOAD", 0));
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
    delete disk_load_;
    delete dir_;
  }

  void TearDown() override { page("window.__STORLOOM_TAKES__.stop(); return true;"); }

  static std::string page(const std::string& body, MainWindow* window = window_) {
    auto result = run_in_page(window->view(), body);
    return result ? *result : "threw: " + result.error();
  }

  static json::Value page_json(const std::string& body, MainWindow* window = window_) {
    const std::string text = page(body, window);
    auto value = json::parse_strict(text);
    return value ? *value : json::Value(text);
  }

  static json::Value invoke(const std::string& command, const json::Value& args,
                            MainWindow* window = window_) {
    return page_json("return await window.__STORLOOM__.invoke(" + js(json::Value(command)) + ", " +
                         js(args) + ");",
                     window);
  }

  // A named take of the line in "en": audio/en/<name>_en.<ext> from `seconds` of sine (WAV
  // takes in CD quality, 44.1 kHz 16-bit stereo: a 10-minute one is about 106 MB).
  static stdfs::path make_take(const std::string& name, const std::string& ext, double seconds) {
    const stdfs::path take = project_ / "audio" / "en" / (name + "_en." + ext);
    if (ext == "wav") {
      replace_file(take, testing::sine_wav({.channels = 2, .sample_rate = 44100}, seconds, 440.0));
      return take;
    }
    const auto source = dir_->write("sources/" + name + ".wav", sine(seconds));
    stdfs::create_directories(take.parent_path());
    if (ext == "ogg") run("oggenc -Q -q 0 -o '" + take.string() + "' '" + source.string() + "'");
    if (ext == "mp3") run("lame --quiet -b 64 '" + source.string() + "' '" + take.string() + "'");
    stdfs::remove(source);
    return take;
  }

  // Takes with long headers before their audio, a minute long: a mono WAV with a LIST chunk of
  // 16 MiB before its data, and an Ogg with a comment of 8.4 MB (a cover picture, say).
  static stdfs::path make_listed_take(const std::string& name) {
    const testing::WavFormat mono{.channels = 1, .sample_rate = 44100};
    const stdfs::path take = project_ / "audio" / "en" / (name + "_en.wav");
    replace_file(take, testing::riff_wave(std::vector<std::string>{
                           testing::wav_chunk("fmt ", testing::fmt_body(mono)),
                           testing::wav_chunk("LIST", std::string(16 << 20, 'i')),
                           testing::wav_chunk("data", sine(60.0).substr(44))}));
    return take;
  }
  static stdfs::path make_covered_take(const std::string& name) {
    const stdfs::path take = make_take(name, "ogg", 60.0);
    const auto comments =
        dir_->write("cover-comment.txt", "COVER=" + std::string(8'400'000, 'c') + "\n");
    run("vorbiscomment -w -c '" + comments.string() + "' '" + take.string() + "'");
    return take;
  }

  struct KindOfTake {
    std::string name;
    stdfs::path file;
  };
  // A minute's take of each kind the player plays: a WAV, an Ogg, an Ogg with a comment of 8.4 MB
  // (a cover picture, say) and a VBR MP3. Made once, for the tests that want them all.
  static const std::vector<KindOfTake>& minute_takes() {
    static const std::vector<KindOfTake> takes = [] {
      const stdfs::path ogg = make_take("Narrator_minute_ogg", "ogg", 60.0);
      const stdfs::path covered = make_covered_take("Narrator_minute_covered");
      const stdfs::path vbr = project_ / "audio" / "en" / "Narrator_minute_vbr_en.mp3";
      const auto source = dir_->write("sources/vbr.wav", sine(60.0));
      run("lame --quiet -V 2 '" + source.string() + "' '" + vbr.string() + "'");
      stdfs::remove(source);
      return std::vector<KindOfTake>{
          {"Narrator_minute_wav", make_take("Narrator_minute_wav", "wav", 60.0)},
          {"Narrator_minute_ogg", ogg},
          {"Narrator_minute_covered", covered},
          {"Narrator_minute_vbr", vbr}};
    }();
    return takes;
  }

  static json::Value named(const std::string& name) {
    return {{"string", "a1b2#line.text"}, {"locale", "en"}, {"name", name}};
  }

  // The window's takes' listener.
  static const audio::TakeServer& takes() { return *app_->state<audio::TakeServer>(); }
  static std::string take_server(const audio::TakeServer& server = takes()) {
    return *server.base();
  }
  static std::uint16_t take_port() {
    const std::string origin = *takes().origin();
    return static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
  }
  static std::string take_host() { return "127.0.0.1:" + std::to_string(take_port()); }
  // The path and query `server` serves `file` at, as the page makes them.
  static std::string take_target(const stdfs::path& file,
                                 const audio::TakeServer& server = takes()) {
    const std::string address = framework::asset_address(file);
    std::string revision = *fs::revision_of(file);
    revision.replace(revision.find(':'), 1, "%3A");
    const std::string base = take_server(server);
    return base.substr(base.find('/', 7)) + "/" +
           address.substr(address.find_first_not_of('/', 17)) + "?rev=" + revision;
  }

  // Checks what play_and_seek saw of a take `seconds` long kept at `file`, streamed from `server`.
  static void expect_played(json::Value seen, const stdfs::path& file, double seconds,
                            const audio::TakeServer& server = takes()) {
    ASSERT_TRUE(seen.is_object()) << js(seen);
    ASSERT_FALSE(seen.contains("failure")) << js(seen);
    EXPECT_EQ(seen["url"], framework::asset_address(file));
    EXPECT_EQ(seen["asset"]["fingerprint"], *fs::revision_of(file));
    EXPECT_EQ(seen["src"], *server.origin() + take_target(file, server)) << js(seen);
    EXPECT_GT(seen["passed"].get<double>(), 0.5);
    const double duration = seen["duration"].get<double>();
    EXPECT_NEAR(duration, seconds, seconds * 0.01) << js(seen);
    EXPECT_NEAR(seen["landed"].get<double>(), seen["target"].get<double>(), 0.25) << js(seen);
    EXPECT_GT(seen["after"].get<double>(), seen["landed"].get<double>() + 0.3) << js(seen);
    EXPECT_LE(seen["after"].get<double>(), duration) << js(seen);
    EXPECT_FALSE(seen["paused"].get<bool>()) << js(seen);
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline DiskLoad* disk_load_ = nullptr;
  static inline stdfs::path project_;
  static inline std::shared_ptr<const framework::Context> context_;
  static inline std::shared_ptr<framework::App> app_;
  static inline MainWindow* window_ = nullptr;
};

}  // namespace storloom::e2e
