// The peaks of Ogg Vorbis and MP3 takes, encoded at test time with oggenc and lame from WAV
// files written here: a −6 dBFS sine comes out near ±64 with the source's rate, channels and
// length; damaged streams are refused as unreadable; a chained Ogg stops at a change of rate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/peaks.h"
#include "support/temp_dir.h"
#include "support/wav_writer.h"

namespace storloom::audio {
namespace {

using testing::TempDir;
using testing::WavFormat;

const CommandError& unreadable() {
  static const CommandError error = peaks_invalid_error(kUnreadableRecording);
  return error;
}

// A 16-bit WAV of a 440 Hz sine at half of full scale (−6 dBFS) in every channel.
std::string sine_wav(std::uint32_t rate, std::uint16_t channels, std::uint32_t frames) {
  return testing::sine_wav(WavFormat{.channels = channels, .sample_rate = rate},
                           static_cast<double>(frames) / rate);
}

// Runs an encoder; the test fails when it does.
void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

std::filesystem::path encode(const TempDir& dir, const std::string& name, std::uint32_t rate,
                             std::uint16_t channels, std::uint32_t frames, int serial = 1) {
  const auto wav = dir.write(name + ".wav", sine_wav(rate, channels, frames));
  const auto out = dir.path() / name;
  if (out.extension() == ".ogg") {
    run("oggenc -Q -s " + std::to_string(serial) + " -o '" + out.string() + "' '" + wav.string() +
        "'");
  } else {
    run("lame --quiet '" + wav.string() + "' '" + out.string() + "'");
  }
  return out;
}

struct Range {
  int lowest = 127;
  int highest = -127;
};

Range range_of(const std::string& data) {
  Range range;
  for (char c : data) {
    range.lowest = std::min<int>(range.lowest, static_cast<std::int8_t>(c));
    range.highest = std::max<int>(range.highest, static_cast<std::int8_t>(c));
  }
  return range;
}

TEST(DecoderPeaks, SineComesOutAtItsLevelRateChannelsAndLength) {
  TempDir dir;
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
  };
  for (const Case& c : {Case{"mono.ogg", 44100, 1}, Case{"stereo.ogg", 48000, 2},
                        Case{"mono.mp3", 44100, 1}, Case{"stereo.mp3", 48000, 2}}) {
    const auto file = encode(dir, c.name, c.rate, c.channels, c.rate * 2);
    auto peaks = compute_peaks(file, 256, true);
    ASSERT_TRUE(peaks) << c.name << ": " << peaks.error().to_text();
    EXPECT_EQ(peaks->sample_rate, c.rate) << c.name;
    EXPECT_EQ(peaks->channels, c.channels) << c.name;
    // Gapless MP3 drops the encoder's delay and padding, so both formats last exactly 2 s.
    EXPECT_EQ(peaks->duration_ms, 2000) << c.name;
    const std::size_t count = (std::size_t{c.rate} * 2 + 255) / 256;
    EXPECT_EQ(peaks->data.size(), count * c.channels * 2) << c.name;
    const Range range = range_of(peaks->data);
    EXPECT_NEAR(range.highest, 64, 4) << c.name;
    EXPECT_NEAR(range.lowest, -64, 4) << c.name;

    auto mixed = compute_peaks(file, 512, false);
    ASSERT_TRUE(mixed) << c.name << ": " << mixed.error().to_text();
    EXPECT_EQ(mixed->channels, 1u) << c.name;
    EXPECT_EQ(mixed->data.size(), (std::size_t{c.rate} * 2 + 511) / 512 * 2) << c.name;
  }
}

TEST(DecoderPeaks, DamagedStreamsAreUnreadable) {
  TempDir dir;
  const auto ogg = encode(dir, "good.ogg", 44100, 1, 44100);
  std::string bytes = TempDir::read(ogg);
  std::string headers_broken = bytes;
  // Inside the first pages: their checksums fail, so the stream's headers are never found.
  for (std::size_t i = 30; i < 200 && i < headers_broken.size(); ++i) headers_broken[i] ^= 0x5A;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"text.ogg", "This is not a recording at all, just some words in a file."},
      {"broken.ogg", headers_broken},
      {"headers-only.ogg", bytes.substr(0, 30)},
      {"empty.ogg", ""},
      {"text.mp3", std::string(4096, 'x')},
      {"empty.mp3", ""},
      {"wav-bytes.ogg", sine_wav(8000, 1, 800)},
  };
  for (const Case& c : cases) {
    auto peaks = compute_peaks(dir.write(c.name, c.bytes), 256, false);
    ASSERT_FALSE(peaks) << c.name;
    EXPECT_EQ(peaks.error(), unreadable()) << c.name << ": " << peaks.error().to_text();
  }
}

TEST(DecoderPeaks, ChainedOggKeepsOnlyTheFirstLinkWhenTheRateChanges) {
  TempDir dir;
  const auto first = encode(dir, "first.ogg", 44100, 1, 44100, 1);
  const auto second = encode(dir, "second.ogg", 22050, 1, 22050 * 3, 2);
  const auto same = encode(dir, "same.ogg", 44100, 1, 44100, 3);
  const std::string head = TempDir::read(first);
  auto changed = compute_peaks(dir.write("changed.ogg", head + TempDir::read(second)), 256, false);
  ASSERT_TRUE(changed) << changed.error().to_text();
  EXPECT_EQ(changed->sample_rate, 44100u);
  EXPECT_EQ(changed->duration_ms, 1000);
  // A second link of the same layout is read on.
  auto chained = compute_peaks(dir.write("chained.ogg", head + TempDir::read(same)), 256, false);
  ASSERT_TRUE(chained) << chained.error().to_text();
  EXPECT_EQ(chained->duration_ms, 2000);
}

}  // namespace
}  // namespace storloom::audio
