/*
 * Builds WAV files in memory as byte strings, from the inside out: samples become little-endian
 * bytes, bytes become chunks, and chunks are joined behind a RIFF header. The sine and sample
 * helpers run that whole path, while wav_header stops before the data so a caller can supply it
 * separately. Only write_bytes touches the disk.
 */
#include "support/wav_writer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>

namespace storloom::testing {
namespace {

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
constexpr std::uint16_t kTagExtensible = 0xFFFE;
// The tail shared by the sub-format GUIDs of PCM and IEEE float.
constexpr unsigned char kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Appends the low `bytes` bytes, lowest first, whatever the host's byte order: 8000 in 4 bytes is
// 40 1F 00 00. Higher bits are dropped, which is what lets negative samples pass through as two's
// complement.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Bytes in one frame, a sample for every channel: 2 channels of 16 bits give 4.
std::uint16_t block_align(const WavFormat& format) {
  return static_cast<std::uint16_t>(format.channels * (format.bits_per_sample / 8));
}

}  // namespace

std::string encode_samples(const WavFormat& format, std::span<const double> samples) {
  std::string out;
  const int bytes = format.bits_per_sample / 8;
  out.reserve(samples.size() * static_cast<std::size_t>(bytes));
  for (double sample : samples) {
    const double x = std::clamp(sample, -1.0, 1.0);
    if (format.kind == SampleKind::kFloat) {
      if (format.bits_per_sample == 32) {
        put_le(out, std::bit_cast<std::uint32_t>(static_cast<float>(x)), 4);
      } else if (format.bits_per_sample == 64) {
        put_le(out, std::bit_cast<std::uint64_t>(x), 8);
      } else {
        throw std::invalid_argument("floats are 32 or 64 bits");
      }
      continue;
    }
    switch (format.bits_per_sample) {
      case 8:
        // 8-bit samples are unsigned with silence at 128: -1.0 gives 0 and 0.0 gives 128. 1.0
        // would give 256, so it is clamped to 255.
        put_le(out, static_cast<std::uint64_t>(std::clamp(std::lround(x * 128.0) + 128, 0L, 255L)),
               1);
        break;
      case 16:
      case 24:
      case 32: {
        // Full scale is 2^(bits-1), 32768 for 16 bits. The positive side has one step less, so 1.0
        // is clamped to 32767 while -1.0 reaches -32768. A double holds even the 32-bit limits
        // exactly.
        const double full = std::ldexp(1.0, format.bits_per_sample - 1);
        const auto value =
            static_cast<std::int64_t>(std::clamp(std::round(x * full), -full, full - 1.0));
        put_le(out, static_cast<std::uint64_t>(value), bytes);
        break;
      }
      default:
        throw std::invalid_argument("integer samples are 8, 16, 24 or 32 bits");
    }
  }
  return out;
}

std::string fmt_body(const WavFormat& format) {
  const std::uint16_t kind_tag = format.kind == SampleKind::kFloat ? kTagFloat : kTagPcm;
  std::string body;
  put_le(body, format.extensible ? kTagExtensible : kind_tag, 2);
  put_le(body, format.channels, 2);
  put_le(body, format.sample_rate, 4);
  // Bytes per second: 8000 Hz with 4-byte frames gives 32000.
  put_le(body, static_cast<std::uint64_t>(format.sample_rate) * block_align(format), 4);
  put_le(body, block_align(format), 2);
  put_le(body, format.bits_per_sample, 2);
  if (format.extensible) {
    // 22 counts what follows this field: 2 + 4 + 2 + 14. With the field itself and the 16 bytes
    // before it, the body comes to 40.
    put_le(body, 22, 2);                      // size of the extension
    put_le(body, format.bits_per_sample, 2);  // valid bits
    put_le(body, 0, 4);                       // channel mask
    put_le(body, kind_tag, 2);                // the GUID's first two bytes carry the kind
    body.append(reinterpret_cast<const char*>(kGuidTail), sizeof kGuidTail);
  }
  return body;
}

std::string wav_chunk(std::string_view id, std::string_view body, std::uint32_t claimed_size) {
  if (id.size() != 4) throw std::invalid_argument("a chunk id has four bytes");
  std::string out(id);
  put_le(out, claimed_size, 4);
  out += body;
  // The pad byte keeps the next chunk on an even offset and is not counted in the size: a 3-byte
  // body says 3 but takes 4.
  if (body.size() % 2 == 1) out += '\0';
  return out;
}

std::string wav_chunk(std::string_view id, std::string_view body) {
  return wav_chunk(id, body, static_cast<std::uint32_t>(body.size()));
}

std::string riff_wave(std::span<const std::string> chunks) {
  // "WAVE" starts in `rest` because the RIFF size counts it, but not the 8 bytes of "RIFF" and the
  // size itself.
  std::string rest = "WAVE";
  for (const std::string& chunk : chunks) rest += chunk;
  std::string out = "RIFF";
  put_le(out, rest.size(), 4);
  return out + rest;
}

std::string wav_bytes(const WavFormat& format, std::string_view sample_bytes) {
  const std::string chunks[] = {wav_chunk("fmt ", fmt_body(format)),
                                wav_chunk("data", sample_bytes)};
  return riff_wave(chunks);
}

std::string wav_of_samples(const WavFormat& format, std::span<const double> samples) {
  return wav_bytes(format, encode_samples(format, samples));
}

std::string sine_wav(const WavFormat& format, double seconds, double frequency, double amplitude) {
  // Rounded to whole frames: 0.5 seconds at 8000 Hz gives 4000. Each frame then pushes its value
  // once per channel, which interleaves them.
  const auto frames = static_cast<std::size_t>(std::llround(seconds * format.sample_rate));
  std::vector<double> samples;
  samples.reserve(frames * format.channels);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const double value = amplitude * std::sin(2.0 * std::numbers::pi * frequency *
                                              static_cast<double>(frame) / format.sample_rate);
    for (std::uint16_t channel = 0; channel < format.channels; ++channel) samples.push_back(value);
  }
  return wav_of_samples(format, samples);
}

std::string wav_header(const WavFormat& format, std::uint32_t data_bytes) {
  std::string header = "RIFF";
  // 36 is "WAVE" (4), the "fmt " chunk with its 16-byte body (24) and the "data" id and size (8).
  put_le(header, 36ULL + data_bytes, 4);
  header += "WAVE";
  header += wav_chunk("fmt ", fmt_body(format));
  // Written by hand, since wav_chunk would need the body that the caller adds later.
  header += "data";
  put_le(header, data_bytes, 4);
  return header;
}

std::filesystem::path write_bytes(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing before the check brings out errors still held in the buffer; the stream's destructor
  // would hide them.
  if (!out.flush()) throw std::runtime_error("could not write " + file.string());
  return file;
}

}  // namespace storloom::testing
