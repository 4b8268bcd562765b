/*
 * Picks the Ogg or MP3 decoder by extension and draws peaks by pulling blocks from it into one
 * PeakAccumulator until the stream ends, its layout changes or a push fails. Separately, it works
 * out a take's length from its headers alone. Both paths treat the format name as already
 * lower-cased, and both end in a check that turns an empty or senseless result into a refusal or
 * no value.
 */
#include "audio/decoder.h"

#include <fcntl.h>

#include <cmath>
#include <optional>
#include <span>
#include <utility>

#include "audio/wav_reader.h"

namespace storloom::audio {

std::expected<std::unique_ptr<Decoder>, CommandError> open_decoder(fs::Descriptor fd,
                                                                   std::string_view extension) {
  if (extension == "ogg") return open_vorbis_decoder(std::move(fd));
  if (extension == "mp3") return open_mp3_decoder(std::move(fd));
  return std::unexpected(peaks_invalid_error(kUnreadableRecording));
}

std::expected<WaveformPeaks, CommandError> decode_peaks(fs::Descriptor fd,
                                                        std::string_view extension,
                                                        std::int64_t samples_per_peak,
                                                        bool per_channel) {
  auto decoder = open_decoder(std::move(fd), extension);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  // Made at the first block with samples, because channels and rate are known only then.
  std::optional<PeakAccumulator> accumulator;
  Decoder::Block block;
  while ((*decoder)->next(block) == Decoder::Step::kBlock) {
    if (block.samples.empty()) continue;
    if (!accumulator) {
      accumulator.emplace(block.channels, block.sample_rate, samples_per_peak, per_channel);
    } else if (block.channels != accumulator->channels() ||
               block.sample_rate != accumulator->sample_rate()) {
      // A stream that changes its layout midway is drawn up to the change.
      break;
    }
    if (auto pushed = accumulator->push_frames(std::span<const float>(block.samples)); !pushed) {
      return std::unexpected(std::move(pushed.error()));
    }
  }
  if (!accumulator || accumulator->channels() == 0 || accumulator->sample_rate() == 0 ||
      accumulator->total_frames() == 0) {
    return std::unexpected(peaks_invalid_error(kUnreadableRecording));
  }
  return std::move(*accumulator).finish();
}

std::optional<HeaderLength> header_length(int fd, std::uint64_t size, std::string_view format) {
  std::optional<HeaderLength> length;
  if (format == "wav") {
    const auto wav = read_wav_description(fd, size, kHeaderChunks);
    if (!wav || wav->frame_bytes() == 0) return std::nullopt;
    // The integer division drops a part frame at the end: 176,402 bytes in 4-byte frames are
    // 44,100 frames, one second at 44,100 Hz.
    length =
        HeaderLength{static_cast<double>(wav->data_length / wav->frame_bytes()) / wav->sample_rate,
                     wav->data_offset};
  } else if (format == "ogg" || format == "mp3") {
    // The readers close the descriptor they are given, so they get a duplicate and the caller's
    // stays open. The two share one file offset.
    fs::Descriptor copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return std::nullopt;
    length = format == "ogg" ? vorbis_header_length(std::move(copy))
                             : mp3_header_length(std::move(copy));
  }
  // A WAV sample rate of 0 makes the division above infinite or NaN, which isfinite stops here.
  if (!length || !std::isfinite(length->seconds) || length->seconds <= 0) return std::nullopt;
  return length;
}

}  // namespace storloom::audio
