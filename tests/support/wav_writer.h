// WAV bytes for tests, written at run time so no binary fixture is committed.
//
// wav_bytes gives a canonical file (RIFF header, "fmt ", "data"); the pieces (riff_wave,
// wav_chunk, fmt_body, encode_samples) build the odd ones: chunks in another order, chunks of odd
// size with their pad byte, sizes that claim more than is there, extensible headers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace storloom::testing {

enum class SampleKind { kInteger, kFloat };

struct WavFormat {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 8000;
  // 8, 16, 24 or 32 for integers (8-bit is unsigned, as in WAV), 32 or 64 for floats.
  std::uint16_t bits_per_sample = 16;
  SampleKind kind = SampleKind::kInteger;
  // Tag 0xFFFE with the kind in the sub-format GUID (a 40-byte "fmt " body) instead of 1 or 3.
  bool extensible = false;
};

// The little-endian sample bytes of interleaved samples in -1.0 to 1.0 (clamped), rounded to
// the nearest step of the format.
std::string encode_samples(const WavFormat& format, std::span<const double> samples);
// The "fmt " chunk's body: 16 bytes, or 40 when extensible.
std::string fmt_body(const WavFormat& format);
// A chunk: its 4-byte id, the 32-bit size of `body` (or `claimed_size` when given), the body
// and a pad byte when the body's length is odd.
std::string wav_chunk(std::string_view id, std::string_view body);
std::string wav_chunk(std::string_view id, std::string_view body, std::uint32_t claimed_size);
// "RIFF", the size of what follows, "WAVE", then the chunks as given.
std::string riff_wave(std::span<const std::string> chunks);

// A canonical WAV of the given sample bytes.
std::string wav_bytes(const WavFormat& format, std::string_view sample_bytes);
// A canonical WAV of interleaved samples in -1.0 to 1.0.
std::string wav_of_samples(const WavFormat& format, std::span<const double> samples);
// A canonical WAV of a sine on every channel: `seconds` long, at `frequency` Hz and `amplitude`
// (1.0 is full scale).
std::string sine_wav(const WavFormat& format, double seconds, double frequency = 440.0,
                     double amplitude = 0.5);
// The 44-byte header (RIFF, "fmt ", "data" header) of a canonical WAV whose data is
// `data_bytes` long; write it and extend the file (sparse) to make a long recording cheaply.
std::string wav_header(const WavFormat& format, std::uint32_t data_bytes);

// Writes bytes to a file, creating its folder; answers the path.
std::filesystem::path write_bytes(const std::filesystem::path& file, std::string_view bytes);

}  // namespace storloom::testing
