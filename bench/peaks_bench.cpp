// storloom_audio_peaks on a 10-minute stereo 48 kHz take (STORLOOM_BENCH_PEAKS_SECONDS to change
// the length) as WAV, Ogg Vorbis and MP3 of one signal, against a bare decode of the same file in
// the same run.
//
// "uncached" is the command's body with its cache row removed before each call: the take lookup,
// the cache miss, the decode to peaks and the store. "cached" is the same call answered from the
// row. "bare" is the least the decode needs: WAV read in the same pieces, pcm_to_f32 and a plain
// min/max loop over the floats; Ogg an ov_read_float loop; MP3 an mpg123_read loop of floats.
// The Ogg and MP3 files are encoded at start with oggenc and lame (scripts/setup installs them).
// Targets: uncached at most 1.1 times bare for Ogg and MP3, 1.5 times for WAV.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mpg123.h>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "audio/peaks.h"
#include "audio/wav_reader.h"
#include "bench_support.h"
#include "commands/command_table.h"
#include "framework/command_context.h"
#include "index/open_index.h"
#include "state/app_state.h"

namespace storloom::bench {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;
const char* const kFormats[] = {"wav", "ogg", "mp3"};

void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// A 16-bit stereo WAV of a slow sweep with a little noise, peaking near −6 dBFS.
std::string signal_wav(std::uint32_t seconds) {
  const std::uint32_t frames = seconds * kRate;
  std::string out = "RIFF";
  put_le(out, 36 + frames * kChannels * 2, 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, 1, 2);
  put_le(out, kChannels, 2);
  put_le(out, kRate, 4);
  put_le(out, kRate * kChannels * 2, 4);
  put_le(out, kChannels * 2, 2);
  put_le(out, 16, 2);
  out += "data";
  put_le(out, frames * kChannels * 2, 4);
  std::uint32_t noise = 1;
  double phase = 0;
  for (std::uint32_t f = 0; f < frames; ++f) {
    phase += 2 * std::numbers::pi * (200.0 + 1800.0 * f / frames) / kRate;
    noise = noise * 1664525u + 1013904223u;
    const double value = 0.45 * std::sin(phase) + 0.05 * ((noise >> 8) / 16777216.0 - 0.5);
    const auto sample = static_cast<std::int16_t>(std::lround(value * 32767));
    put_le(out, static_cast<std::uint16_t>(sample), 2);
    put_le(out, static_cast<std::uint16_t>(-sample), 2);
  }
  return out;
}

void run_tool(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) fail("failed: " + command);
}

struct Takes {
  TempFolder folder;
  std::filesystem::path root;
  state::AppState app;
  std::shared_ptr<index::ProjectIndex> index;

  Takes() : root(folder.path() / "project") {
    const char* length = std::getenv("STORLOOM_BENCH_PEAKS_SECONDS");
    const auto seconds = static_cast<std::uint32_t>(length ? std::atoi(length) : 600);
    if (seconds == 0) fail("STORLOOM_BENCH_PEAKS_SECONDS must be a positive whole number");
    std::filesystem::create_directories(root / "audio");
    std::ofstream(root / "project.storloom.json") << R"({"name": "Peaks"})";
    const auto wav = path_of("wav");
    std::ofstream(wav, std::ios::binary) << signal_wav(seconds);
    run_tool("oggenc -Q -o '" + path_of("ogg").string() + "' '" + wav.string() + "'");
    run_tool("lame --quiet '" + wav.string() + "' '" + path_of("mp3").string() + "'");
    auto database = index::open_index(root);
    if (!database) fail("the index does not open");
    index = std::make_shared<index::ProjectIndex>(std::move(*database));
    if (!app.replace_session(std::make_unique<state::ProjectSession>(root, index))) {
      fail("no session");
    }
  }
  ~Takes() { (void)app.replace_session(nullptr); }

  // One take per format, under its own line so that the lookup finds that very file.
  std::filesystem::path path_of(std::string_view format) const {
    return root / "audio" / (std::string(format) + "__take_en." + std::string(format));
  }
};

Takes& takes() {
  static Takes shared;
  return shared;
}

// The command's body as the dispatcher runs it, with its arguments read.
json::Value call_peaks(std::string_view format) {
  Takes& t = takes();
  static const commands::CommandEntry* entry = commands::find_command("storloom_audio_peaks");
  framework::CommandContext context(*entry, nullptr, "main");
  context.set("state", std::shared_ptr<void>(std::shared_ptr<state::AppState>(), &t.app));
  context.set("string", std::string(format) + "#take");
  context.set("locale", std::string("en"));
  context.set("asset", std::monostate{});
  context.set("name", std::monostate{});
  context.set("samplesPerPeak", std::monostate{});
  context.set("perChannel", std::monostate{});
  auto answer = entry->body(context);
  if (!answer) fail("the command failed: " + answer.error().to_text());
  return std::move(*answer);
}

void forget_rows() {
  auto database = takes().index->lock();
  if (!database || !(*database)->exec("DELETE FROM peaks")) fail("the rows stay");
}

void BM_Uncached(benchmark::State& run, std::string_view format) {
  for (auto _ : run) {
    run.PauseTiming();
    forget_rows();
    run.ResumeTiming();
    benchmark::DoNotOptimize(call_peaks(format));
  }
}

void BM_Cached(benchmark::State& run, std::string_view format) {
  call_peaks(format);
  for (auto _ : run) benchmark::DoNotOptimize(call_peaks(format));
}

void bare_wav(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("no WAV");
  const auto size = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
  auto description = audio::read_wav_description(fd, size);
  if (!description) fail("the WAV does not read");
  const std::size_t piece = 262144 / description->frame_bytes() * description->frame_bytes();
  std::string bytes(piece, '\0');
  std::vector<float> samples;
  float low = 0;
  float high = 0;
  for (std::uint64_t at = 0; at < description->data_length; at += piece) {
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece, description->data_length - at));
    if (::pread(fd, bytes.data(), length, static_cast<off_t>(description->data_offset + at)) !=
        static_cast<ssize_t>(length)) {
      fail("short WAV read");
    }
    samples.clear();
    audio::pcm_to_f32(std::string_view(bytes.data(), length), 2, audio::SampleKind::kInteger,
                      samples);
    for (float sample : samples) {
      low = std::min(low, sample);
      high = std::max(high, sample);
    }
  }
  ::close(fd);
  benchmark::DoNotOptimize(low);
  benchmark::DoNotOptimize(high);
}

void bare_ogg(const std::filesystem::path& path) {
  OggVorbis_File file;
  if (ov_fopen(path.c_str(), &file) < 0) fail("the Ogg does not open");
  float** planes = nullptr;
  int link = 0;
  long frames = 0;
  while ((frames = ov_read_float(&file, &planes, 4096, &link)) != 0) {
    if (frames > 0) benchmark::DoNotOptimize(planes[0][0]);
  }
  ov_clear(&file);
}

void bare_mp3(const std::filesystem::path& path) {
  mpg123_handle* handle = mpg123_new(nullptr, nullptr);
  if (handle == nullptr) fail("no MP3 decoder");
  mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_FORCE_FLOAT | MPG123_QUIET, 0.0);
  mpg123_format_none(handle);
  mpg123_format(handle, kRate, MPG123_STEREO, MPG123_ENC_FLOAT_32);
  if (mpg123_open(handle, path.c_str()) != MPG123_OK) fail("the MP3 does not open");
  std::vector<float> buffer(mpg123_outblock(handle) / sizeof(float) + 1);
  std::size_t done = 0;
  int status = MPG123_OK;
  while ((status = mpg123_read(handle, buffer.data(), buffer.size() * sizeof(float), &done)) ==
             MPG123_OK ||
         status == MPG123_NEW_FORMAT) {
    benchmark::DoNotOptimize(buffer[0]);
  }
  mpg123_close(handle);
  mpg123_delete(handle);
}

void BM_Bare(benchmark::State& run, std::string_view format) {
  const auto path = takes().path_of(format);
  for (auto _ : run) {
    if (format == "wav") bare_wav(path);
    if (format == "ogg") bare_ogg(path);
    if (format == "mp3") bare_mp3(path);
  }
}

std::string name(const char* what, std::string_view format) {
  return std::string(what) + "/" + std::string(format);
}

}  // namespace
}  // namespace storloom::bench

int main(int argc, char** argv) {
  using namespace storloom::bench;
  mpg123_init();
  takes();
  for (const char* format : kFormats) {
    benchmark::RegisterBenchmark(name("bare", format).c_str(), BM_Bare, format)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(name("uncached", format).c_str(), BM_Uncached, format)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(name("cached", format).c_str(), BM_Cached, format)
        ->Unit(benchmark::kMillisecond);
  }
  return run_benchmarks(argc, argv, [](const FiguresReporter::Times& times) {
    std::printf("\n");
    for (const char* format : kFormats) {
      auto bare = times.find(name("bare", format));
      auto uncached = times.find(name("uncached", format));
      auto cached = times.find(name("cached", format));
      if (bare == times.end() || uncached == times.end() || cached == times.end() ||
          bare->second <= 0) {
        continue;
      }
      const double target = std::string_view(format) == "wav" ? 1.5 : 1.1;
      std::printf(
          "storloom_audio_peaks, %s: bare %8.2f ms   uncached %8.2f ms (ratio %5.2f, target "
          "<= %.1f)   cached %8.3f ms (ratio %6.4f)\n",
          format, bare->second * 1e3, uncached->second * 1e3, uncached->second / bare->second,
          target, cached->second * 1e3, cached->second / bare->second);
    }
  });
}
