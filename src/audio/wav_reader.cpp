/*
 * Finds the format and the samples of a RIFF/WAVE file by walking its chunks, then reduces the
 * samples to waveform peaks. read_wav_peaks first calls read_wav_description, which reads chunk
 * headers through a small buffer and checks the format, then reads the audio in pieces of whole
 * frames, converts each to floats and feeds an accumulator. Reads name their own offset, so none
 * depends on where an earlier one ended. Bounds come from the `size` the caller passes; a file
 * that has become shorter ends in a read error.
 */
#include "audio/wav_reader.h"

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fs/file_ops.h"

namespace storloom::audio {
namespace {

constexpr std::size_t kHeaderBuffer = 8192;
constexpr std::size_t kMaxPieceBytes = 262144;
// Enough for the extensible header's sub-format tag at bytes 24 and 25; a longer format body is
// cut to this, which also bounds the stack buffer it is read into.
constexpr std::size_t kMaxFmtBytes = 64;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// WAV numbers are little-endian; assembling them byte by byte works on any host and at any
// alignment. The bytes 44 AC give 0xAC44, that is 44100.
std::uint16_t u16_at(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t u32_at(const unsigned char* p) {
  // Each byte is widened before its shift: a byte promoted to int and shifted by 24 could reach
  // the sign bit.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Reads exactly `size` bytes at `offset`, retrying interrupted and short reads; the end of the
// file before that (a file cut while it is read) is an input/output error.
std::error_code read_exact(int fd, std::uint64_t offset, void* into, std::size_t size) {
  fs::FileOps& ops = fs::file_ops();
  auto* out = static_cast<unsigned char*>(into);
  std::size_t done = 0;
  while (done < size) {
    auto got = ops.read_at(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (!got) {
      if (got.error() == std::errc::interrupted) continue;
      return got.error();
    }
    if (*got == 0) return std::make_error_code(std::errc::io_error);
    done += *got;
  }
  return {};
}

// The chunk headers and format bodies are small reads close together: one buffer of 8 KiB
// serves them, refilled when a read falls outside it.
class HeaderReader {
 public:
  HeaderReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  // Copies `length` bytes at `offset`, refilling the buffer from `offset` on when they are not all
  // inside it. Callers must keep `length` within kHeaderBuffer; a range that passes the end of the
  // file is an input/output error.
  std::error_code read(std::uint64_t offset, std::size_t length, unsigned char* into) {
    if (offset < start_ || offset + length > start_ + filled_) {
      // The min keeps the subtraction from wrapping when `offset` lies past the end; nothing is
      // available then.
      const std::uint64_t available = size_ - std::min(size_, offset);
      const std::size_t fill =
          static_cast<std::size_t>(std::min<std::uint64_t>(kHeaderBuffer, available));
      if (fill < length) return std::make_error_code(std::errc::io_error);
      if (std::error_code error = read_exact(fd_, offset, buffer_.data(), fill)) {
        // A failed read may have overwritten part of the buffer, so its old range no longer holds;
        // emptying it forces the next read to refill.
        filled_ = 0;
        return error;
      }
      start_ = offset;
      filled_ = fill;
    }
    std::memcpy(into, buffer_.data() + (offset - start_), length);
    return {};
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::array<unsigned char, kHeaderBuffer> buffer_{};
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

struct Format {
  std::optional<SampleKind> kind;  // none: a tag that is not drawn
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
};

std::optional<SampleKind> kind_of_tag(std::uint16_t tag) {
  if (tag == 1) return SampleKind::kInteger;
  if (tag == 3) return SampleKind::kFloat;
  return std::nullopt;
}

// Needs at least 16 bytes, which its caller ensures, since the bits per sample end at byte 15.
// Bytes 8 to 13, the byte rate and block size, are not used.
Format parse_format(const unsigned char* body, std::size_t length) {
  Format format;
  const std::uint16_t tag = u16_at(body);
  format.channels = u16_at(body + 2);
  format.sample_rate = u32_at(body + 4);
  format.bits_per_sample = u16_at(body + 14);
  // An extensible header keeps its real tag in the first two bytes of the sub-format, at offset
  // 24, so it takes 26 bytes to read.
  if (tag == 0xFFFE) {
    // An extensible header too short to hold its sub-format is taken as integer PCM.
    format.kind = length >= 26 ? kind_of_tag(u16_at(body + 24)) : SampleKind::kInteger;
  } else {
    format.kind = kind_of_tag(tag);
  }
  return format;
}

// Decides which sample layouts go on to conversion: floats of 32 or 64 bits, integers of 8, 16, 24
// or 32. These are whole bytes, which the later division of the bits by 8 relies on.
bool is_drawn(const Format& format) {
  if (!format.kind) return false;
  if (*format.kind == SampleKind::kFloat) {
    return format.bits_per_sample == 32 || format.bits_per_sample == 64;
  }
  switch (format.bits_per_sample) {
    case 8:
    case 16:
    case 24:
    case 32:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Walks the chunks in file order and judges only afterwards, so "data" may come before "fmt ".
// When a kind occurs more than once, the last usable one counts.
std::expected<WavDescription, CommandError> read_wav_description(int fd, std::uint64_t size,
                                                                 std::size_t max_chunks) {
  HeaderReader reader(fd, size);
  unsigned char head[12];
  if (size < 12 || reader.read(0, 12, head) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0) {
    return std::unexpected(peaks_invalid_error("That file is not a WAV recording."));
  }
  // Twenty bytes are the 12-byte head and one chunk header; a shorter file has no chunk to walk.
  if (size < 20) return std::unexpected(peaks_invalid_error("That WAV file has no format header."));

  std::optional<Format> format;
  std::optional<std::uint64_t> data_offset;
  std::uint64_t data_length = 0;
  std::uint64_t at = 12;
  // The condition means a whole 8-byte header fits, so `body` is at most `size` and end - body
  // below cannot wrap.
  for (std::size_t chunks = 0; at <= size - 8; ++chunks) {
    // Bounds the work on a file of tiny chunks, as an empty one moves `at` by only 8 bytes.
    if (chunks == max_chunks) {
      return std::unexpected(peaks_invalid_error("That WAV file has no audio in it."));
    }
    unsigned char header[8];
    if (std::error_code error = reader.read(at, 8, header)) {
      return std::unexpected(CommandError::from_io(error));
    }
    const std::uint32_t declared = u32_at(header + 4);
    const std::uint64_t body = at + 8;
    // A declared size is cut at the end of the file. With a size of 1000, a "data" header at 36
    // that declares 4294967295 bytes has its body at 44 and its end at 1000, so 956 bytes of
    // audio.
    const std::uint64_t end = std::min(body > kMaxU64 - declared ? kMaxU64 : body + declared, size);
    if (std::memcmp(header, "data", 4) == 0) {
      data_offset = body;
      // A "fmt " body under 16 bytes is passed over like an unknown chunk; if no other follows or
      // came before, the file has no format header.
      data_length = end - body;
    } else if (std::memcmp(header, "fmt ", 4) == 0 && end - body >= 16) {
      const std::size_t length =
          static_cast<std::size_t>(std::min<std::uint64_t>(end - body, kMaxFmtBytes));
      unsigned char fmt[kMaxFmtBytes];
      if (std::error_code error = reader.read(body, length, fmt)) {
        return std::unexpected(CommandError::from_io(error));
      }
      format = parse_format(fmt, length);
    }
    // The next header follows the declared size (and an odd size's pad byte), even when the
    // body was cut at the end of the file.
    const std::uint64_t step = static_cast<std::uint64_t>(declared) + (declared & 1u);
    // A sum past 64 bits would wrap to an earlier offset and walk the same chunks again.
    if (body > kMaxU64 - step) break;
    at = body + step;
  }

  if (!format) return std::unexpected(peaks_invalid_error("That WAV file has no format header."));
  if (!data_offset)
    return std::unexpected(peaks_invalid_error("That WAV file has no audio in it."));
  if (format->channels == 0) {
    return std::unexpected(peaks_invalid_error("That WAV file reports no channels."));
  }
  if (format->sample_rate == 0) {
    return std::unexpected(peaks_invalid_error("That WAV file reports no sample rate."));
  }
  if (!is_drawn(*format)) return std::unexpected(unsupported_format_error());
  WavDescription description;
  description.kind = *format->kind;
  description.channels = format->channels;
  description.sample_rate = format->sample_rate;
  description.bits_per_sample = format->bits_per_sample;
  description.data_offset = *data_offset;
  description.data_length = data_length;
  return description;
}

// Reads, converts and accumulates one piece at a time, so the audio is never held whole in memory.
// An error from any step ends the work without partial peaks.
std::expected<WaveformPeaks, CommandError> read_wav_peaks(int fd, std::uint64_t size,
                                                          std::int64_t samples_per_peak,
                                                          bool per_channel) {
  auto description = read_wav_description(fd, size);
  if (!description) return std::unexpected(std::move(description.error()));
  const std::uint64_t frame_bytes = description->frame_bytes();
  // The division drops an incomplete last frame: 1003 bytes in frames of 4 make 250 frames, and
  // only 1000 bytes are read.
  const std::uint64_t frames = description->data_length / frame_bytes;
  // Checked before any audio is read, so an overlong recording costs only its headers. The product
  // is taken in 64 bits; exactly kMaxSeconds still passes.
  if (frames > static_cast<std::uint64_t>(description->sample_rate) * kMaxSeconds) {
    return std::unexpected(too_long_error());
  }
  PeakAccumulator accumulator(description->channels, description->sample_rate, samples_per_peak,
                              per_channel);
  // Pieces are whole frames, so no sample or frame is split between two. Frames of 6 bytes give
  // 43690 * 6 = 262140. The max keeps one frame per piece when a frame alone exceeds 256 KiB, as
  // 65535 channels of 64 bits do; zero would never end the loop.
  const std::uint64_t piece_bytes =
      std::max<std::uint64_t>(kMaxPieceBytes / frame_bytes, 1) * frame_bytes;
  const std::size_t sample_bytes = description->bits_per_sample / 8u;
  // Both buffers live outside the loop, so their storage is reused from piece to piece.
  std::string bytes;
  std::vector<float> samples;
  std::uint64_t left = frames * frame_bytes;
  std::uint64_t offset = description->data_offset;
  while (left > 0) {
    const auto length = static_cast<std::size_t>(std::min(left, piece_bytes));
    bytes.resize(length);
    if (std::error_code error = read_exact(fd, offset, bytes.data(), length)) {
      return std::unexpected(CommandError::from_io(error));
    }
    samples.clear();
    pcm_to_f32(bytes, sample_bytes, description->kind, samples);
    if (auto pushed = accumulator.push_frames(samples); !pushed) {
      return std::unexpected(std::move(pushed.error()));
    }
    offset += length;
    left -= length;
  }
  // With no audio bytes the loop does not run and finish is called on an accumulator that received
  // nothing. It is called on an rvalue, so the accumulator must not be used afterwards.
  return std::move(accumulator).finish();
}

}  // namespace storloom::audio
