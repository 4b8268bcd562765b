// The peaks of WAV takes: sample conversion, the accumulator's windows and layouts, the chunk
// walk's odd files, and every refusal with its kind, message and issue.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "audio/peaks.h"
#include "support/temp_dir.h"
#include "support/wav_writer.h"

namespace storloom::audio {
namespace {

using testing::TempDir;
using testing::WavFormat;

// Checks the waveform code from three sides: raw sample conversion, the accumulator fed with
// frames directly, and whole WAV files written to a temporary folder and drawn by `compute_peaks`.
// The helpers at the top wrap the shared WAV writer and patch its output where a test needs a
// header the writer cannot be asked for. Most file tests are tables: each row assembles its bytes
// from `riff`, `chunk`, a format body and encoded samples, and one loop passes them through
// `peaks_of`. Successful results are compared as signed bytes, lowest value before highest, and
// refusals as whole `CommandError` values.
std::string chunk(std::string_view id, std::string_view body) {
  return testing::wav_chunk(id, body);
}
// `claimed` goes into the size field in place of the body's length, so a chunk can announce more
// bytes than follow it.
std::string chunk(std::string_view id, std::string_view body, std::uint32_t claimed) {
  return testing::wav_chunk(id, body, claimed);
}

// The writer takes a vector, so the list is copied into one; the chunks stay in the order given,
// which the tests on chunk order rely on.
std::string riff(std::initializer_list<std::string> chunks) {
  return testing::riff_wave(std::vector<std::string>(chunks));
}

// Overwrites two bytes in place, low byte first as WAV stores them. The string must already reach
// past `at + 1`, since nothing here grows it.
void put_u16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

// A 16-byte "fmt " body with any tag, even one the writer does not know.
std::string fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                     std::uint16_t bits) {
  std::string body = testing::fmt_body(
      WavFormat{.channels = channels, .sample_rate = rate, .bits_per_sample = bits});
  // The tag is the first field of the body, so patching offset 0 changes the format and leaves
  // channels, rate and width as the writer laid them out.
  put_u16(body, 0, tag);
  return body;
}

// An extensible body of 40 bytes whose sub-format is `sub_format`, or of 18 bytes without one.
std::string extensible_fmt_body(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                int sub_format) {
  std::string body = testing::fmt_body(WavFormat{
      .channels = channels, .sample_rate = rate, .bits_per_sample = bits, .extensible = true});
  // 18 bytes are the 16 plain ones plus the two-byte extension size, so the cut removes the
  // sub-format altogether.
  if (sub_format < 0) return body.substr(0, 18);
  // The sub-format's GUID starts at offset 24: 16 plain bytes, 2 for the extension size, 2 for the
  // valid bits and 4 for the channel mask. Its first two bytes hold the tag, and the rest of the
  // GUID stays as the writer made it.
  put_u16(body, 24, static_cast<std::uint16_t>(sub_format));
  return body;
}

// Values are fractions of full scale and may lie beyond it; the clamping test passes -3 and 2.
std::string f32_bytes(std::initializer_list<double> samples) {
  return testing::encode_samples(
      WavFormat{.bits_per_sample = 32, .kind = testing::SampleKind::kFloat},
      std::vector<double>(samples));
}

// Values are fractions of full scale, not raw integers: -1.0 and 1.0 stand for the ends of the
// 16-bit range, and 0.5 for half of it.
std::string i16_bytes(std::initializer_list<double> samples) {
  return testing::encode_samples(WavFormat{}, std::vector<double>(samples));
}

// The list holds `int` because values such as 0xFF inside braces would be a narrowing error for a
// signed `char`; the cast then keeps the low eight bits.
std::string bytes_of(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Peak bytes are signed, but whether plain `char` is signed depends on the platform. Going through
// `int8_t` makes the byte 0xC0 read as -64 everywhere.
std::vector<int> signed_bytes(const std::string& data) {
  std::vector<int> out;
  for (char c : data) out.push_back(static_cast<std::int8_t>(c));
  return out;
}

// Writes the bytes under `name` and draws that file, so the rows of a table reuse one path, each
// replacing the last. The result is handed back unchecked, which lets the same helper serve
// successes and refusals.
std::expected<WaveformPeaks, CommandError> peaks_of(const TempDir& dir, const std::string& bytes,
                                                    bool per_channel = false,
                                                    std::int64_t samples_per_peak = 256,
                                                    std::string_view name = "take.wav") {
  return compute_peaks(dir.write(name, bytes), samples_per_peak, per_channel);
}

TEST(PcmToF32, ConvertsEachWidthAndKind) {
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t width;
    SampleKind kind;
    std::vector<float> want;
  };
  // Integers are divided by half their range. For 8 bits 128 is subtracted first, so 0xFF gives
  // 127/128. In 24 bits the bytes 00 00 80 are 0x800000, which sign-extends to -8388608 and gives
  // -1. In the last row 00 40 is 16384, or 0.5, and the single byte after it is no whole sample.
  const Case cases[] = {
      {"8-bit unsigned",
       bytes_of({0x00, 0x80, 0xFF}),
       1,
       SampleKind::kInteger,
       {-1.0f, 0.0f, 127.0f / 128}},
      {"16-bit signed",
       bytes_of({0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF}),
       2,
       SampleKind::kInteger,
       {-1.0f, 32767.0f / 32768, -1.0f / 32768}},
      {"24-bit sign-extended",
       bytes_of({0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}),
       3,
       SampleKind::kInteger,
       {-1.0f, 8388607.0f / 8388608, -1.0f / 8388608}},
      {"32-bit signed",
       bytes_of({0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40}),
       4,
       SampleKind::kInteger,
       {-1.0f, 0.5f}},
      {"32-bit float unchanged",
       f32_bytes({0.25f, -0.75f}),
       4,
       SampleKind::kFloat,
       {0.25f, -0.75f}},
      {"64-bit float rounded",
       bytes_of({0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}),
       8,
       SampleKind::kFloat,
       {0.1f}},
      {"a trailing part sample is left out",
       bytes_of({0x00, 0x40, 0x12}),
       2,
       SampleKind::kInteger,
       {0.5f}},
  };
  for (const Case& c : cases) {
    // The 9 already in the vector shows that conversion appends to what is there and does not
    // clear it first.
    std::vector<float> out = {9.0f};
    pcm_to_f32(c.bytes, c.width, c.kind, out);
    std::vector<float> want = {9.0f};
    want.insert(want.end(), c.want.begin(), c.want.end());
    // Exact comparison of floats holds here because the integer rows divide by powers of two,
    // which loses nothing at these widths and values.
    EXPECT_EQ(out, want) << c.what;
  }
}

TEST(WavPeaks, SampleExtremesBecomeByteExtremes) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string wav;
    std::vector<int> want;
  };
  // A sample is clamped to -1..1, multiplied by 127 and rounded, so the bytes run from -127 to
  // 127. 32767/32768 gives 126.996, hence 127. The last row lands on exact halves: -0.5 becomes -1
  // and 2.5 becomes 3. Both samples of a row fall in one window, so each row yields a single pair.
  const Case cases[] = {
      {"16-bit -32768 and 32767",
       riff({chunk("fmt ", fmt_body(1, 1, 8000, 16)), chunk("data", i16_bytes({-1.0, 1.0}))}),
       {-127, 127}},
      {"8-bit 128 is silence",
       riff({chunk("fmt ", fmt_body(1, 1, 8000, 8)), chunk("data", bytes_of({128, 128}))}),
       {0, 0}},
      {"float beyond full scale is clamped",
       riff({chunk("fmt ", fmt_body(3, 1, 8000, 32)), chunk("data", f32_bytes({-3.0f, 2.0f}))}),
       {-127, 127}},
      {"half way rounds away from zero",
       riff({chunk("fmt ", fmt_body(3, 1, 8000, 32)),
             chunk("data", f32_bytes({-0.5f / 127, 2.5f / 127}))}),
       {-1, 3}},
  };
  for (const Case& c : cases) {
    auto peaks = peaks_of(dir, c.wav);
    // The assertion leaves the test on failure, so the lines after it can dereference `peaks`.
    ASSERT_TRUE(peaks) << c.what << ": " << peaks.error().to_text();
    EXPECT_EQ(signed_bytes(peaks->data), c.want) << c.what;
  }
}

TEST(WavPeaks, StereoFrameMixedAndPerChannel) {
  TempDir dir;
  const std::string wav =
      riff({chunk("fmt ", fmt_body(3, 2, 48000, 32)), chunk("data", f32_bytes({0.5f, -0.5f}))});
  auto mixed = peaks_of(dir, wav, false);
  ASSERT_TRUE(mixed) << mixed.error().to_text();
  // The mix is the mean of the channels, (0.5 - 0.5) / 2 = 0, and it is taken per frame before the
  // lowest and highest are looked for.
  EXPECT_EQ(signed_bytes(mixed->data), (std::vector<int>{0, 0}));
  EXPECT_EQ(mixed->channels, 1u);
  auto split = peaks_of(dir, wav, true);
  ASSERT_TRUE(split) << split.error().to_text();
  // Each channel has its own pair, first channel first. One frame makes lowest and highest equal,
  // and 0.5 * 127 = 63.5 rounds to 64.
  EXPECT_EQ(signed_bytes(split->data), (std::vector<int>{64, 64, -64, -64}));
  EXPECT_EQ(split->channels, 2u);
  EXPECT_EQ(split->sample_rate, 48000u);
}

TEST(WavPeaks, ThreeHundredFramesMakeTwoPeaksTheLastFromTheRest) {
  TempDir dir;
  // 256 silent 16-bit frames fill the first window exactly; the 44 frames after them start a
  // second one that stays partly filled.
  std::string samples(256 * 2, '\0');
  for (int i = 0; i < 44; ++i) samples += i16_bytes({0.5});
  auto peaks =
      peaks_of(dir, riff({chunk("fmt ", fmt_body(1, 1, 1000, 16)), chunk("data", samples)}));
  ASSERT_TRUE(peaks) << peaks.error().to_text();
  // The second pair is 64, 64 and not 0, 64, so a short last window is built from its own frames
  // with no silence added.
  EXPECT_EQ(signed_bytes(peaks->data), (std::vector<int>{0, 0, 64, 64}));
  // At 1000 frames a second, 300 frames last 300 ms.
  EXPECT_EQ(peaks->duration_ms, 300);
  EXPECT_EQ(peaks->samples_per_peak, 256);
}

TEST(WavPeaks, ReadsTheChunkWalksOddFiles) {
  TempDir dir;
  const std::string fmt16 = chunk("fmt ", fmt_body(1, 1, 8000, 16));
  const std::string half = i16_bytes({0.5, -0.5});
  // The data chunk declares 4 frames more than the file holds.
  std::string cut = riff({fmt16, chunk("data", half, 12)});
  struct Case {
    const char* what;
    std::string wav;
    std::vector<int> want;
    std::int64_t duration_ms;
  };
  // The replacement row holds 1.0 in its first data chunk, so a 127 in the result would betray it.
  // The "LIST" body has three bytes, and a walk that missed the pad byte would look for the next
  // identifier one byte early. In the part-frame row a stereo frame takes 4 of the 6 bytes: one
  // frame remains, whose mean is 0.
  const Case cases[] = {
      {"fmt after data", riff({chunk("data", half), fmt16}), {-64, 64}, 0},
      {"an odd chunk and its pad byte before data",
       riff({fmt16, chunk("LIST", "odd"), chunk("data", half)}),
       {-64, 64},
       0},
      {"data past the end is cut", cut, {-64, 64}, 0},
      {"extensible float",
       riff({chunk("fmt ", extensible_fmt_body(1, 8000, 32, 3)),
             chunk("data", f32_bytes({0.5f, -1.0f}))}),
       {-127, 64},
       0},
      {"an 18-byte extensible header is integer PCM",
       riff({chunk("fmt ", extensible_fmt_body(1, 8000, 16, -1)), chunk("data", half)}),
       {-64, 64},
       0},
      {"a later data chunk replaces the first",
       riff({fmt16, chunk("data", i16_bytes({1.0})), chunk("data", half)}),
       {-64, 64},
       0},
      {"a trailing part frame is never read",
       riff({chunk("fmt ", fmt_body(1, 2, 8000, 16)), chunk("data", half + "\x01\x02")}),
       {0, 0},
       0},
      {"empty data", riff({fmt16, chunk("data", "")}), {}, 0},
  };
  for (const Case& c : cases) {
    auto peaks = peaks_of(dir, c.wav);
    ASSERT_TRUE(peaks) << c.what << ": " << peaks.error().to_text();
    EXPECT_EQ(signed_bytes(peaks->data), c.want) << c.what;
    // Two frames at 8000 a second last 0.25 ms, which comes out as 0 in whole milliseconds.
    EXPECT_EQ(peaks->duration_ms, c.duration_ms) << c.what;
    EXPECT_EQ(peaks->sample_rate, 8000u) << c.what;
  }
}

TEST(PeakAccumulator, NaNNeverReplacesAValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  PeakAccumulator split(2, 8000, 256, true);
  // Three stereo frames. The first channel is NaN, 0.5, NaN and so keeps only 0.5; the second is
  // 0.5, NaN, -0.5 and spans both signs. NaN therefore comes both before and after a real value.
  ASSERT_TRUE(split.push_frames(std::vector<float>{nan, 0.5f, 0.5f, nan, nan, -0.5f}));
  EXPECT_EQ(signed_bytes(std::move(split).finish().data), (std::vector<int>{64, 64, -64, 64}));
  // A mean with a NaN in it is NaN, and leaves the slot as it was.
  PeakAccumulator mixed(2, 8000, 256, false);
  ASSERT_TRUE(mixed.push_frames(std::vector<float>{nan, 0.5f, 0.25f, 0.25f}));
  // Only the second frame counts: its mean 0.25 gives 31.75, rounded to 32.
  EXPECT_EQ(signed_bytes(std::move(mixed).finish().data), (std::vector<int>{32, 32}));
  // A window of nothing but NaN keeps the starting values, clamped.
  PeakAccumulator only_nan(1, 8000, 256, false);
  ASSERT_TRUE(only_nan.push_frames(std::vector<float>{nan}));
  // Lowest starts above every sample and highest below, so with nothing to replace them the pair
  // comes out reversed, 127 before -127.
  EXPECT_EQ(signed_bytes(std::move(only_nan).finish().data), (std::vector<int>{127, -127}));
}

TEST(PeakAccumulator, StopsAtFourHoursOfFrames) {
  // At 1 frame a second the limit is 14,400 frames.
  PeakAccumulator accumulator(1, 1, 256, false);
  // Exactly the limit is accepted; the single frame pushed next is the first one over it.
  ASSERT_TRUE(accumulator.push_frames(std::vector<float>(14400, 0.0f)));
  auto more = accumulator.push_frames(std::vector<float>{0.0f});
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), too_long_error());
  // The refused frame was not counted: 14,400 frames at one a second are still 14,400,000 ms, and
  // the accumulator can be finished after a refusal.
  EXPECT_EQ(std::move(accumulator).finish().duration_ms, 14400000);
}

// Builds the full error for an invalid file: the message appears both as the error's own and
// inside a single issue with an empty path. Comparisons against it fail if either copy differs.
CommandError invalid(const std::string& message) {
  return CommandError(ErrorKind::kInvalid, message)
      .with_detail(
          "issues",
          json::Value::array(
              {{{"code", "invalid"}, {"message", message}, {"path", json::Value::array()}}}));
}

TEST(WavPeaks, RefusalsCarryTheirKindAndMessage) {
  TempDir dir;
  const std::string fmt16 = chunk("fmt ", fmt_body(1, 1, 8000, 16));
  const std::string data = chunk("data", i16_bytes({0.25, 0.5}));
  const CommandError not_wav = invalid("That file is not a WAV recording.");
  const CommandError no_fmt = invalid("That WAV file has no format header.");
  struct Case {
    const char* what;
    std::string wav;
    CommandError want;
  };
  // The first row passes its length because the literal has zero bytes inside. `riff({})` is 12
  // bytes, so adding an identifier makes 16, under the 20 needed. In the cut row the header
  // announces 16 bytes but only 4 follow, and the data chunk stands before it so that the file can
  // end there.
  const Case cases[] = {
      {"under 12 bytes", std::string("RIFF\0\0\0\0WAV", 11), not_wav},
      {"not RIFF", "RIFX" + riff({fmt16, data}).substr(4), not_wav},
      {"not WAVE", riff({fmt16, data}).replace(8, 4, "AVI "), not_wav},
      {"under 20 bytes", riff({}) + "fmt ", no_fmt},
      {"no fmt chunk", riff({data}), no_fmt},
      {"an fmt chunk under 16 bytes",
       riff({chunk("fmt ", fmt_body(1, 1, 8000, 16).substr(0, 14)), data}), no_fmt},
      {"an fmt chunk cut by the end of the file",
       riff({data, chunk("fmt ", "").substr(0, 4)}) + std::string("\x10\0\0\0\1\0\1\0", 8), no_fmt},
      {"no data chunk", riff({fmt16}), invalid("That WAV file has no audio in it.")},
      {"no channels", riff({chunk("fmt ", fmt_body(1, 0, 8000, 16)), data}),
       invalid("That WAV file reports no channels.")},
      {"no sample rate", riff({chunk("fmt ", fmt_body(1, 1, 0, 16)), data}),
       invalid("That WAV file reports no sample rate.")},
      {"ADPCM", riff({chunk("fmt ", fmt_body(2, 1, 8000, 4)), data}), unsupported_format_error()},
      {"16-bit float", riff({chunk("fmt ", fmt_body(3, 1, 8000, 16)), data}),
       unsupported_format_error()},
      {"12-bit integers", riff({chunk("fmt ", fmt_body(1, 1, 8000, 12)), data}),
       unsupported_format_error()},
      {"extensible with another sub-format",
       riff({chunk("fmt ", extensible_fmt_body(1, 8000, 16, 2)), data}),
       unsupported_format_error()},
  };
  for (const Case& c : cases) {
    auto peaks = peaks_of(dir, c.wav);
    ASSERT_FALSE(peaks) << c.what;
    EXPECT_EQ(peaks.error(), c.want) << c.what << ": " << peaks.error().to_text();
  }
}

TEST(ComputePeaks, RefusesFinerDetailOtherExtensionsAndUnreadableFiles) {
  TempDir dir;
  const std::string wav =
      riff({chunk("fmt ", fmt_body(1, 1, 8000, 16)), chunk("data", i16_bytes({0.25}))});
  // 255 samples per peak is one below the accepted 256, the nearest value that must be refused.
  auto fine = peaks_of(dir, wav, false, 255);
  ASSERT_FALSE(fine);
  EXPECT_EQ(
      fine.error(),
      CommandError(ErrorKind::kInvalid, "StorLoom does not store more waveform detail than this.")
          .with_detail("issues",
                       json::Value::array({{{"code", "out-of-range"},
                                            {"message", "finer than the stored resolution"},
                                            {"path", {"samplesPerPeak"}}}})));
  EXPECT_TRUE(peaks_of(dir, wav, false, 256));
  EXPECT_TRUE(peaks_of(dir, wav, false, 256, "upper.WAV")) << "the extension's case is ignored";

  struct Case {
    std::string name;
    std::string ext;
  };
  // Every row holds a valid WAV, so the name alone causes the refusal. The message shows the
  // extension in lower case, and leaves it empty when the name has none or when its bytes are not
  // UTF-8.
  for (const Case& c : {Case{"take.flac", "flac"}, Case{"take.Opus", "opus"}, Case{"take", ""},
                        Case{"take.\xff", ""}}) {
    auto other = peaks_of(dir, wav, false, 256, c.name);
    ASSERT_FALSE(other) << c.name;
    EXPECT_EQ(other.error(), CommandError::unavailable(
                                 "audio.peaks", "StorLoom cannot draw the waveform for a ." +
                                                    c.ext + " take yet. It will still play."))
        << c.name;
  }

  auto missing = compute_peaks(dir.path() / "missing.wav", 256, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "That file is not in this project any more.");
  // The folder's name ends in `.wav`, so it passes the extension check and fails later, at
  // reading, with another kind of error than a missing file.
  std::filesystem::create_directory(dir.path() / "folder.wav");
  auto folder = compute_peaks(dir.path() / "folder.wav", 256, false);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), ErrorKind::kInternal);
}

// 8 kHz 8-bit mono, with the data left as a hole: exactly four hours is drawn, a frame more is
// refused before any sample is read.
TEST(WavPeaks, FourHoursOnASparseFile) {
  TempDir dir;
  // 8000 frames a second for 14,400 seconds is 115,200,000 frames, and at one byte each also the
  // number of data bytes.
  constexpr std::uint32_t kFrames = 8000u * 14400u;
  for (std::uint32_t frames : {kFrames, kFrames + 1}) {
    // The chunk announces `frames` bytes but carries none; the next step makes the file long
    // enough to match.
    const std::string head =
        riff({chunk("fmt ", fmt_body(1, 1, 8000, 8)), chunk("data", "", frames)});
    const auto path = dir.write("long.wav", head);
    // Extending a file with `truncate` leaves a hole that reads as zeros, so on file systems with
    // sparse files the test need not store 115 MB.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(head.size() + frames)), 0);
    auto peaks = compute_peaks(path, 8000 * 60, false);
    if (frames == kFrames) {
      ASSERT_TRUE(peaks) << peaks.error().to_text();
      EXPECT_EQ(peaks->duration_ms, 14400 * 1000);
      // 480,000 samples per peak is one minute, so four hours make 240 windows of two bytes each.
      EXPECT_EQ(peaks->data.size(), 240u * 2);
    } else {
      ASSERT_FALSE(peaks);
      EXPECT_EQ(peaks.error(), too_long_error());
    }
  }
}

}  // namespace
}  // namespace storloom::audio
