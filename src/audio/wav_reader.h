// The WAV reader of the waveform: walks a RIFF/WAVE file's chunks for its "fmt " and "data", then
// reads the sample data in pieces of whole frames into the peak accumulator.
//
// Chunks may come in any order; a later "fmt " of 16 bytes or more, or a later "data", replaces
// an earlier one. A chunk whose declared size runs past the file is cut at the file's end; the
// walk still steps by the declared size (plus the pad byte of an odd size). Integer PCM of 8, 16,
// 24 and 32 bits and float of 32 and 64 bits are drawn, plain or extensible.
//
// Reads go through fs::file_ops() with pread, so the descriptor's own offset is left alone.
// Plain functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>

#include "audio/peaks.h"
#include "error/command_error.h"

namespace storloom::audio {

// What the chunks say of the stream: the sample kind, channels, rate, width and the data's place.
struct WavDescription {
  SampleKind kind = SampleKind::kInteger;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t data_length = 0;

  std::uint32_t frame_bytes() const { return bits_per_sample / 8u * channels; }
};

// The description of the WAV file open as `fd`, whose size is `size`, checked as far as it is
// drawn: the refusals of a file that is not a WAV, lacks its format or data, reports no
// channels or rate, or has a sample kind or width that is not drawn ("invalid" ones with the
// one issue of peaks_invalid_error). A read failure answers CommandError::from_io. At most
// `max_chunks` chunks are walked: a file with more is refused as having no audio.
std::expected<WavDescription, CommandError> read_wav_description(
    int fd, std::uint64_t size, std::size_t max_chunks = std::numeric_limits<std::size_t>::max());

// The peaks of the WAV file open as `fd`: its description, the four-hour check on its whole
// frames, then every whole frame read and pushed into the accumulator.
std::expected<WaveformPeaks, CommandError> read_wav_peaks(int fd, std::uint64_t size,
                                                          std::int64_t samples_per_peak,
                                                          bool per_channel);

}  // namespace storloom::audio
