/*
 * Turns raw PCM bytes into floats and reduces interleaved floats to minimum and maximum bytes per
 * window of frames. A caller makes one PeakAccumulator per recording, pushes blocks of any size in
 * time order, and calls finish once to take the result. Windows run on across pushes, so how the
 * audio is cut into blocks does not change the peaks, provided each block holds whole frames. The
 * refusals the readers share are built here too.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "audio/peaks.h"
#include "json/json.h"

namespace storloom::audio {
namespace {

// Each start value lies at the far end of the float range, so the first ordinary sample of a
// window replaces both.
constexpr float kStartMinimum = std::numeric_limits<float>::max();
constexpr float kStartMaximum = -std::numeric_limits<float>::max();

// Clamping first keeps the result within −127 to 127, so −128 is never made: 0.5 gives 63.5 and
// rounds to 64, and −0.5 gives −64. lround has no defined result for a NaN, so widen must keep
// NaNs out of the slots.
char peak_byte(float value) {
  const float clamped = std::clamp(value, -1.0f, 1.0f);
  return static_cast<char>(static_cast<std::int8_t>(std::lround(clamped * 127.0f)));
}

// A NaN never lowers or raises a value: both comparisons are false for it.
inline void widen(float sample, float& minimum, float& maximum) {
  minimum = sample < minimum ? sample : minimum;
  maximum = sample > maximum ? sample : maximum;
}

// Put together byte by byte, so neither the alignment of `p` nor the byte order of the machine
// matters.
std::uint32_t load_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

CommandError peaks_invalid_error(std::string message) {
  return CommandError::invalid_field(std::move(message), {});
}

CommandError too_long_error() {
  return CommandError::unavailable(kPeaksSubsystem,
                                   "This recording is longer than four hours, so StorLoom does "
                                   "not draw its waveform. It will still play.");
}

CommandError unsupported_format_error() {
  return CommandError::unavailable(kPeaksSubsystem,
                                   "StorLoom cannot draw the waveform for this recording's format "
                                   "yet. It will still play.");
}

void pcm_to_f32(std::string_view bytes, std::size_t bytes_per_sample, SampleKind kind,
                std::vector<float>& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // A width of 0 is caught before the division; the division itself drops a trailing part sample.
  const std::size_t count = bytes_per_sample == 0 ? 0 : bytes.size() / bytes_per_sample;
  const bool known = kind == SampleKind::kFloat ? bytes_per_sample == 4 || bytes_per_sample == 8
                                                : bytes_per_sample >= 1 && bytes_per_sample <= 4;
  if (!known || count == 0) return;
  // Samples go after what `out` already holds, so a caller that reuses the vector must clear it
  // between blocks.
  const std::size_t first = out.size();
  out.resize(first + count);
  float* into = out.data() + first;
  if (kind == SampleKind::kFloat) {
    if (bytes_per_sample == 4) {
      for (std::size_t i = 0; i < count; ++i, p += 4) {
        const std::uint32_t bits = load_u32(p);
        // Copying the bits keeps the float exactly as stored, without reading an integer through a
        // float pointer.
        std::memcpy(&into[i], &bits, sizeof(float));
      }
    } else {
      for (std::size_t i = 0; i < count; ++i, p += 8) {
        const std::uint64_t bits = static_cast<std::uint64_t>(load_u32(p)) |
                                   static_cast<std::uint64_t>(load_u32(p + 4)) << 32;
        double value;
        std::memcpy(&value, &bits, sizeof value);
        into[i] = static_cast<float>(value);
      }
    }
    return;
  }
  switch (bytes_per_sample) {
    case 1:
      // Unsigned samples have their silence at 128: 0 becomes −1, 128 becomes 0 and 255 becomes
      // about 0.992.
      for (std::size_t i = 0; i < count; ++i) into[i] = (static_cast<int>(p[i]) - 128) / 128.0f;
      break;
    case 2:
      for (std::size_t i = 0; i < count; ++i, p += 2) {
        // The cast to 16 bits turns the top bit into the sign: bytes 00 80 make 32768, which
        // becomes −32768 and then −1.
        into[i] = static_cast<std::int16_t>(p[0] | p[1] << 8) / 32768.0f;
      }
      break;
    case 3:
      for (std::size_t i = 0; i < count; ++i, p += 3) {
        // The top byte goes into bits 24..31 and is shifted back down, so its sign extends.
        const auto raised = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                                      static_cast<std::uint32_t>(p[1]) << 16 |
                                                      static_cast<std::uint32_t>(p[2]) << 24);
        // Bytes FF FF FF give −256 in `raised`, and the shift brings that to −1, the smallest step
        // below silence.
        into[i] = static_cast<float>(raised >> 8) / 8388608.0f;
      }
      break;
    default:
      for (std::size_t i = 0; i < count; ++i, p += 4) {
        const auto value = static_cast<std::int32_t>(load_u32(p));
        into[i] = static_cast<float>(static_cast<double>(value) / 2147483648.0);
      }
      break;
  }
}

PeakAccumulator::PeakAccumulator(std::uint32_t channels, std::uint32_t sample_rate,
                                 std::int64_t samples_per_peak, bool per_channel)
    : channels_(std::max<std::uint32_t>(channels, 1)),
      sample_rate_(sample_rate),
      samples_per_peak_(samples_per_peak),
      per_channel_(per_channel),
      frame_limit_(static_cast<std::uint64_t>(sample_rate) * kMaxSeconds) {
  // One slot per channel, or a single slot for the mix of all channels.
  const std::size_t slots = per_channel_ ? channels_ : 1;
  minimums_.assign(slots, kStartMinimum);
  maximums_.assign(slots, kStartMaximum);
}

std::expected<void, CommandError> PeakAccumulator::push_frames(std::span<const float> samples) {
  const std::size_t channels = channels_;
  // Samples past the last whole frame are dropped, not kept for the next push, so a block must not
  // end inside a frame.
  std::size_t frames = samples.size() / channels;
  const float* frame = samples.data();
  // The window's length as a count; a window of 0 or less (never asked for by the command) closes
  // after every frame.
  const auto window = static_cast<std::uint64_t>(std::max<std::int64_t>(samples_per_peak_, 1));
  while (frames > 0) {
    // Tested only while frames remain, so a recording of exactly four hours passes and the next
    // frame fails. At 48,000 Hz the limit is 691,200,000 frames.
    if (total_frames_ >= frame_limit_) return std::unexpected(too_long_error());
    // The frames up to the end of this window or the limit, whichever comes first, go through
    // one tight loop with the slot's values held in locals.
    const std::size_t run = static_cast<std::size_t>(
        std::min<std::uint64_t>({frames, window - static_cast<std::uint64_t>(frames_in_window_),
                                 frame_limit_ - total_frames_}));
    if (per_channel_) {
      for (std::size_t c = 0; c < channels; ++c) {
        float minimum = minimums_[c];
        float maximum = maximums_[c];
        const float* sample = frame + c;
        for (std::size_t f = 0; f < run; ++f, sample += channels) widen(*sample, minimum, maximum);
        minimums_[c] = minimum;
        maximums_[c] = maximum;
      }
    } else {
      float minimum = minimums_[0];
      float maximum = maximums_[0];
      // The mix is the mean of the channels, so 0.5 and −0.5 in one frame give 0. Sums start from
      // −0.0 because adding it leaves every value as it was, even a negative zero, and the three
      // branches thus agree.
      const auto count = static_cast<float>(channels);
      if (channels == 1) {
        for (std::size_t f = 0; f < run; ++f) widen((-0.0f + frame[f]) / count, minimum, maximum);
      } else if (channels == 2) {
        for (std::size_t f = 0; f < run; ++f) {
          widen((-0.0f + frame[2 * f] + frame[2 * f + 1]) / count, minimum, maximum);
        }
      } else {
        for (std::size_t f = 0; f < run; ++f) {
          float sum = -0.0f;
          for (std::size_t c = 0; c < channels; ++c) sum += frame[f * channels + c];
          widen(sum / count, minimum, maximum);
        }
      }
      minimums_[0] = minimum;
      maximums_[0] = maximum;
    }
    frame += run * channels;
    frames -= run;
    total_frames_ += run;
    frames_in_window_ += static_cast<std::int64_t>(run);
    // A run never passes the window's end, so testing for equality is enough.
    if (static_cast<std::uint64_t>(frames_in_window_) == window) emit_peak();
  }
  return {};
}

void PeakAccumulator::emit_peak() {
  for (std::size_t slot = 0; slot < minimums_.size(); ++slot) {
    data_.push_back(peak_byte(minimums_[slot]));
    data_.push_back(peak_byte(maximums_[slot]));
    minimums_[slot] = kStartMinimum;
    maximums_[slot] = kStartMaximum;
  }
  frames_in_window_ = 0;
}

WaveformPeaks PeakAccumulator::finish() && {
  // Skipped when the frames filled the last window exactly; otherwise the untouched start values
  // would be written as an extra peak of 127 and −127.
  if (frames_in_window_ != 0) emit_peak();
  WaveformPeaks peaks;
  peaks.data = std::move(data_);
  // The slot count, not the file's channel count: a mixed stereo take reports 1.
  peaks.channels = static_cast<std::uint32_t>(minimums_.size());
  peaks.sample_rate = sample_rate_;
  peaks.samples_per_peak = samples_per_peak_;
  if (sample_rate_ != 0) {
    constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
    // Held at the largest value where multiplying by 1,000 would wrap round.
    const std::uint64_t millis = total_frames_ > kMaxU64 / 1000 ? kMaxU64 : total_frames_ * 1000;
    // Part milliseconds are cut off: 1,000 frames at 44,100 Hz give 22.
    const std::uint64_t duration = millis / sample_rate_;
    constexpr auto kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    peaks.duration_ms = static_cast<std::int64_t>(std::min(duration, kMaxI64));
  }
  return peaks;
}

}  // namespace storloom::audio
