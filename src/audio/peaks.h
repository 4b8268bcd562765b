// Waveform peaks of a take: the window draws a recording from the smallest and largest sample of
// each window of frames, one signed byte each, instead of decoding the audio itself.
//
// compute_peaks picks the reader by the file's extension: WAV is read by our own reader
// (audio/wav_reader.h), Ogg Vorbis and MP3 by the platform's decoders (audio/decoder.h). Every
// reader turns its samples into interleaved floats and pushes them into one PeakAccumulator.
//
// Peak layout: peaks in time order; a peak is, for each slot in channel order, its minimum byte
// then its maximum byte (S slots: the minimum of slot s in peak k is byte (k·S + s)·2). A byte is
// the value clamped to −1…1 times 127, rounded half away from zero. A last, shorter window still
// makes a peak.
//
// Plain values and functions; no shared state besides the test hook. Any thread: the command
// decodes on a worker of the pool, holding no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"

namespace storloom::audio {

// The finest resolution drawn and the one the window asks for.
inline constexpr std::int64_t kMinSamplesPerPeak = 256;
// The longest recording drawn, in seconds (four hours).
inline constexpr std::uint64_t kMaxSeconds = 14400;

inline constexpr const char* kPeaksSubsystem = "audio.peaks";
inline constexpr const char* kUnreadableRecording =
    "StorLoom could not read that recording to draw its waveform. It may still play.";

struct WaveformPeaks {
  std::string data;
  // Slots per peak: the file's channels when made per channel, else 1.
  std::uint32_t channels = 1;
  std::uint32_t sample_rate = 0;
  std::int64_t duration_ms = 0;
  std::int64_t samples_per_peak = kMinSamplesPerPeak;

  friend bool operator==(const WaveformPeaks&, const WaveformPeaks&) = default;
};

// "invalid" with `message` and one issue {path [], message, code "invalid"}.
CommandError peaks_invalid_error(std::string message);
// "unavailable" in "audio.peaks": longer than four hours.
CommandError too_long_error();
// "unavailable" in "audio.peaks": a sample kind or width that is not drawn.
CommandError unsupported_format_error();

enum class SampleKind { kInteger, kFloat };

// Appends one float per whole little-endian sample of `bytes` (a trailing part sample is left
// out): 8-bit unsigned, 16/24/32-bit signed integers scaled to −1…1, 32-bit float unchanged,
// 64-bit float rounded to 32 bits. Widths other than those append nothing.
void pcm_to_f32(std::string_view bytes, std::size_t bytes_per_sample, SampleKind kind,
                std::vector<float>& out);

class PeakAccumulator {
 public:
  // `channels` below 1 counts as 1.
  PeakAccumulator(std::uint32_t channels, std::uint32_t sample_rate, std::int64_t samples_per_peak,
                  bool per_channel);

  // Takes every whole frame of interleaved samples; the four-hour failure once the limit is
  // reached (the frames before it are kept).
  std::expected<void, CommandError> push_frames(std::span<const float> samples);
  // Appends the current window's peak and starts a new window.
  void emit_peak();
  // Emits the part window, if any, and hands over the peaks.
  WaveformPeaks finish() &&;

  std::uint32_t channels() const { return channels_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint64_t total_frames() const { return total_frames_; }

 private:
  std::vector<float> minimums_;
  std::vector<float> maximums_;
  std::string data_;
  std::uint32_t channels_;
  std::uint32_t sample_rate_;
  std::int64_t samples_per_peak_;
  bool per_channel_;
  std::int64_t frames_in_window_ = 0;
  std::uint64_t total_frames_ = 0;
  std::uint64_t frame_limit_;
};

// The peaks of the take file at `path`. samplesPerPeak below 256 is "invalid" with the
// "out-of-range" issue; an extension other than wav, ogg or mp3 (ASCII case ignored) is
// "unavailable"; the readers' own failures otherwise.
std::expected<WaveformPeaks, CommandError> compute_peaks(const std::filesystem::path& path,
                                                         std::int64_t samples_per_peak,
                                                         bool per_channel);

// For tests that need a decode to be in progress: called with the path before it is opened.
// Null (the default) does nothing.
void set_before_decode(std::function<void(const std::filesystem::path&)> hook);

}  // namespace storloom::audio
