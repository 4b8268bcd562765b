// The pace the takes' listener sends a take at, from the take's own bytes a second as its headers
// give them (header_length), and where each take's audio begins: real WAV files written here, Ogg
// Vorbis and MP3 files encoded at test time with oggenc and lame, and bounded reads of takes whose
// headers would take long to walk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/decoder.h"
#include "audio/take_server.h"
#include "support/ogg_pages.h"
#include "support/temp_dir.h"
#include "support/wav_writer.h"

namespace storloom::audio {
namespace {

using testing::TempDir;
using testing::WavFormat;

constexpr std::uint64_t kMiB = 1 << 20;

struct Opened {
  int fd = -1;
  std::uint64_t size = 0;
  explicit Opened(const std::filesystem::path& file)
      : fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), size(std::filesystem::file_size(file)) {}
  ~Opened() {
    if (fd >= 0) ::close(fd);
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
};

std::uint64_t pace_of(const std::filesystem::path& file, std::string_view format,
                      const TakeServerConfig& config = {}) {
  Opened opened(file);
  EXPECT_GE(opened.fd, 0) << file;
  return take_pace(config, opened.size, header_length(opened.fd, opened.size, format));
}

// A WAV of `seconds` of silence.
std::string silence(const WavFormat& format, double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * format.sample_rate);
  return testing::wav_bytes(format,
                            std::string(frames * format.channels * format.bits_per_sample / 8, 0));
}

TEST(TakePace, IsAFewTimesTheTakesOwnBytesASecondWithinTheFloorAndTheCeiling) {
  TempDir dir;
  const WavFormat cd{.channels = 2, .sample_rate = 44100, .bits_per_sample = 16};
  const WavFormat studio{.channels = 2, .sample_rate = 48000, .bits_per_sample = 24};
  const WavFormat wide{
      .channels = 2, .sample_rate = 96000, .bits_per_sample = 24, .extensible = true};
  const WavFormat many{.channels = 8, .sample_rate = 96000, .bits_per_sample = 32};
  const WavFormat voice{.channels = 1, .sample_rate = 8000, .bits_per_sample = 16};
  // An extensible "fmt " and a LIST chunk as large as the data: the LIST chunk goes out with the
  // burst, so the take's bytes a second are its samples' alone.
  const std::string wide_samples(96000 * 6 / 4, 0);
  const std::vector<std::string> wide_chunks = {testing::wav_chunk("fmt ", testing::fmt_body(wide)),
                                                testing::wav_chunk("LIST", wide_samples),
                                                testing::wav_chunk("data", wide_samples)};
  struct Case {
    const char* what;
    std::string bytes;
    std::uint64_t pace;
  };
  const std::vector<Case> cases = {
      {"CD quality", silence(cd, 0.5), 4 * 176400},
      {"48 kHz 24-bit stereo", silence(studio, 0.5), 4 * 288000},
      {"96 kHz 24-bit with a LIST chunk", testing::riff_wave(wide_chunks), 4 * 576000},
      {"past the ceiling", silence(many, 0.25), 8 * kMiB},
      {"under the floor", silence(voice, 1.0), 256 * 1024},
      {"not a WAV", std::string(100000, 'x'), 8 * kMiB},
      {"no data chunk",
       testing::riff_wave(
           std::vector<std::string>{testing::wav_chunk("fmt ", testing::fmt_body(cd))}),
       8 * kMiB},
      {"an empty data chunk", silence(cd, 0.0), 8 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = dir.write("take.wav", c.bytes);
    // Within a percent.
    EXPECT_NEAR(static_cast<double>(pace_of(file, "wav")), static_cast<double>(c.pace),
                static_cast<double>(c.pace) * 0.01);
  }

  // Another multiple, floor and ceiling; no pace stays no pace.
  const auto cd_take = dir.write("cd.wav", silence(cd, 0.5));
  EXPECT_NEAR(static_cast<double>(pace_of(cd_take, "wav", {.rate_multiple = 2})), 2 * 176400,
              2 * 1764);
  EXPECT_EQ(pace_of(cd_take, "wav", {.rate_floor = 4 * kMiB}), 4 * kMiB);
  EXPECT_EQ(pace_of(cd_take, "wav", {.rate = 512 * 1024}), 512u * 1024);
  EXPECT_EQ(pace_of(cd_take, "wav", {.rate = 0}), 0u);
}

void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

std::optional<HeaderLength> length_of(const std::filesystem::path& file, std::string_view format) {
  Opened opened(file);
  EXPECT_GE(opened.fd, 0) << file;
  return header_length(opened.fd, opened.size, format);
}

std::string read_all(const std::filesystem::path& file) {
  std::string bytes(std::filesystem::file_size(file), '\0');
  Opened opened(file);
  EXPECT_EQ(::pread(opened.fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return bytes;
}

// An ID3v2.3 tag of `padding` zero bytes (a tag may be all padding).
std::string id3v2_tag(std::size_t padding) {
  std::string tag = "ID3\x03";
  tag += std::string(2, '\0');
  for (int shift = 21; shift >= 0; shift -= 7) tag += static_cast<char>(padding >> shift & 0x7F);
  return tag + std::string(padding, '\0');
}

TEST(HeaderLength, GivesTheLengthOfEachFormatAndWhereItsAudioBegins) {
  TempDir dir;
  const WavFormat mono{.channels = 1, .sample_rate = 44100};
  const auto source = dir.write("source.wav", testing::sine_wav(mono, 20.0, 440.0));
  const auto ogg = dir.path() / "take.ogg";
  const auto mp3 = dir.path() / "take.mp3";
  const auto untagged = dir.path() / "untagged.mp3";
  run("oggenc -Q -o '" + ogg.string() + "' '" + source.string() + "'");
  run("lame --quiet -b 64 '" + source.string() + "' '" + mp3.string() + "'");
  // No Xing or Info header: the length is the size at the first frame's bit rate.
  run("lame --quiet -t -b 64 '" + source.string() + "' '" + untagged.string() + "'");

  // Long headers before the audio: a WAV's LIST chunk, an Ogg's comment (a cover picture, say),
  // an MP3's ID3v2 tags.
  const std::string list = testing::wav_chunk("LIST", std::string(3 << 20, 'i'));
  const auto listed =
      dir.write("listed.wav", testing::riff_wave(std::vector<std::string>{
                                  testing::wav_chunk("fmt ", testing::fmt_body(mono)), list,
                                  testing::wav_chunk("data", std::string(20 * 44100 * 2, '\0'))}));
  const auto covered = dir.path() / "covered.ogg";
  std::filesystem::copy_file(ogg, covered);
  const auto comments = dir.write("comments.txt", "COVER=" + std::string(3 << 20, 'c') + "\n");
  run("vorbiscomment -w -c '" + comments.string() + "' '" + covered.string() + "'");
  const std::string tags = id3v2_tag(3 << 20) + id3v2_tag(1000);
  const auto tagged = dir.write("tagged.mp3", tags + read_all(mp3));

  // Within a quarter second: the untagged MP3 counts the encoder's delay and padding too.
  struct Case {
    std::filesystem::path file;
    std::string format;
    std::uint64_t audio_start;
  };
  const std::uint64_t wav_start = 12 + 8 + 16 + list.size() + 8;
  for (const Case& c :
       {Case{source, "wav", 44}, Case{ogg, "ogg", testing::vorbis_audio_start(read_all(ogg))},
        Case{mp3, "mp3", 0}, Case{untagged, "mp3", 0}, Case{listed, "wav", wav_start},
        Case{covered, "ogg", testing::vorbis_audio_start(read_all(covered))},
        Case{tagged, "mp3", tags.size()}}) {
    SCOPED_TRACE(c.file.filename().string());
    Opened opened(c.file);
    const auto length = header_length(opened.fd, opened.size, c.format);
    ASSERT_TRUE(length.has_value());
    EXPECT_NEAR(length->seconds, 20.0, 0.25);
    EXPECT_EQ(length->audio_start, c.audio_start);
    // The descriptor is left open for the caller.
    EXPECT_GE(::fcntl(opened.fd, F_GETFD), 0);
  }
  EXPECT_GT(testing::vorbis_audio_start(read_all(covered)), 3u << 20);

  // Bytes that are not of the format named, and a format that is none of the three.
  const auto text = dir.write("text.ogg", std::string(4096, 'x'));
  for (const auto& [file, format] : std::vector<std::pair<std::filesystem::path, std::string>>{
           {text, "ogg"}, {text, "mp3"}, {text, "wav"}, {source, "ogg"}, {source, "flac"}}) {
    SCOPED_TRACE(file.filename().string() + " as " + format);
    Opened opened(file);
    EXPECT_FALSE(header_length(opened.fd, opened.size, format).has_value());
  }
}

// Headers that take long to walk are read only so far: past the bound (chunks of a WAV, the
// first stream of an Ogg), no length, and the listener sends the take at its ceiling. Below it,
// the same kind of take still has its length.
TEST(HeaderLength, StopsWithinItsBound) {
  TempDir dir;
  const WavFormat mono{.channels = 1, .sample_rate = 44100};
  const std::string fmt = testing::wav_chunk("fmt ", testing::fmt_body(mono));
  const std::string second_of_data = testing::wav_chunk("data", std::string(44100 * 2, '\0'));
  // Empty chunks before the data.
  auto empty_chunks = [&](std::size_t count) {
    std::vector<std::string> chunks{fmt};
    for (std::size_t i = 0; i < count; ++i) chunks.push_back(testing::wav_chunk("junk", ""));
    chunks.push_back(second_of_data);
    return testing::riff_wave(chunks);
  };
  const auto few_chunks = dir.write("few.wav", empty_chunks(kHeaderChunks - 10));
  const auto many_chunks = dir.write("many.wav", empty_chunks(kHeaderChunks));
  // A data chunk that says it is empty, over a long stretch of silence: the silence reads as
  // empty chunks.
  const auto empty_data =
      dir.write("zero.wav", testing::riff_wave(std::vector<std::string>{
                                fmt, testing::wav_chunk("data", std::string(1 << 20, '\0'), 0)}));

  const auto source = dir.write("source.wav", testing::sine_wav(mono, 0.05, 440.0));
  const auto link = dir.path() / "link.ogg";
  run("oggenc -Q -o '" + link.string() + "' '" + source.string() + "'");
  const std::string one_link = read_all(link);
  const auto one = dir.write("one.ogg", testing::chained_ogg(one_link, 1));
  const auto two_links = dir.write("two.ogg", testing::chained_ogg(one_link, 2));

  const auto found_few = length_of(few_chunks, "wav");
  ASSERT_TRUE(found_few.has_value());
  EXPECT_NEAR(found_few->seconds, 1.0, 0.001);
  // One stream, its pages written anew as the chain's are: it has its length, the chain none.
  const auto found_one = length_of(one, "ogg");
  ASSERT_TRUE(found_one.has_value());
  EXPECT_NEAR(found_one->seconds, 0.05, 0.01);
  for (const auto& [file, format] : std::vector<std::pair<std::filesystem::path, std::string>>{
           {many_chunks, "wav"}, {empty_data, "wav"}, {two_links, "ogg"}}) {
    SCOPED_TRACE(file.filename().string());
    EXPECT_FALSE(length_of(file, format).has_value());
    EXPECT_EQ(pace_of(file, format), TakeServerConfig{}.rate);
  }
}

}  // namespace
}  // namespace storloom::audio
