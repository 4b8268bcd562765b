// The platform's audio decoders behind one interface: vorbisfile for Ogg Vorbis, mpg123 for MP3.
// Each reads the take from the descriptor the special-files opener gave, and hands out decoded
// audio as interleaved 32-bit floats with the channel count and rate of that stretch.
//
// A decoder instance belongs to one thread. Any thread may make one.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "audio/peaks.h"
#include "error/command_error.h"
#include "fs/regular_file.h"

namespace storloom::audio {

class Decoder {
 public:
  enum class Step {
    kBlock,  // `samples` holds a new stretch of audio (possibly empty)
    kEnd,    // the end of the stream, or a read failure that ends it
  };
  struct Block {
    std::uint32_t channels = 0;
    std::uint32_t sample_rate = 0;
    // Interleaved, −1…1; reused by the decoder from call to call.
    std::vector<float> samples;
  };

  virtual ~Decoder() = default;
  // Decodes the next stretch into `block`. A stretch that can be skipped (a hole in an Ogg
  // stream, a frame the MP3 decoder resynchronises over) is not an end.
  virtual Step next(Block& block) = 0;
};

// A decoder for `extension` ("ogg" or "mp3") over the open file, or the "could not read that
// recording" refusal when it does not recognise the stream. The decoder owns the descriptor.
std::expected<std::unique_ptr<Decoder>, CommandError> open_decoder(fs::Descriptor fd,
                                                                   std::string_view extension);

// The peaks of everything the decoder gives, up to the first stretch whose channels or rate
// differ from the first one's; the four-hour failure; "could not read" when nothing was decoded.
std::expected<WaveformPeaks, CommandError> decode_peaks(fs::Descriptor fd,
                                                        std::string_view extension,
                                                        std::int64_t samples_per_peak,
                                                        bool per_channel);

// The two decoders behind open_decoder.
std::expected<std::unique_ptr<Decoder>, CommandError> open_vorbis_decoder(fs::Descriptor fd);
std::expected<std::unique_ptr<Decoder>, CommandError> open_mp3_decoder(fs::Descriptor fd);

// What a take's headers say of it, read without decoding.
struct HeaderLength {
  double seconds = 0;
  // Where its audio begins: what comes before is no audio (a WAV's chunks before "data", an
  // Ogg's header pages, an MP3's ID3v2 tags).
  std::uint64_t audio_start = 0;
};

// The length of the take of `format` ("wav", "ogg" or "mp3") open as `fd`, whose size is `size`,
// as its headers give it, without decoding: a WAV's "fmt " and "data" chunks; an Ogg Vorbis
// file's first and last pages; an MP3's first frames and their Xing or Info header, or without
// one the file's size at the first frame's bit rate. None when they give no length within a
// bound that keeps the read short: a WAV's first kHeaderChunks chunks, an Ogg's first
// kHeaderBytes bytes and its first stream only (a chained file, one stream after another, has
// none). The descriptor stays open; the MP3 reader may move its offset.
std::optional<HeaderLength> header_length(int fd, std::uint64_t size, std::string_view format);

inline constexpr std::size_t kHeaderChunks = 1024;
inline constexpr std::uint64_t kHeaderBytes = 32u << 20;

// The Ogg and MP3 readers behind header_length; each owns the descriptor it is given.
std::optional<HeaderLength> vorbis_header_length(fs::Descriptor fd);
std::optional<HeaderLength> mp3_header_length(fs::Descriptor fd);

}  // namespace storloom::audio
