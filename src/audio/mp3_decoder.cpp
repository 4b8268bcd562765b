// MP3 through mpg123, reading the descriptor itself (mpg123_open_fd), with float output.
#include <mpg123.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "audio/decoder.h"
#include "fs/file_ops.h"

namespace storloom::audio {
namespace {

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
}

class Mp3Decoder final : public Decoder {
 public:
  explicit Mp3Decoder(fs::Descriptor fd) : fd_(std::move(fd)) {}
  ~Mp3Decoder() override {
    if (handle_ == nullptr) return;
    mpg123_close(handle_);
    mpg123_delete(handle_);
  }
  Mp3Decoder(const Mp3Decoder&) = delete;
  Mp3Decoder& operator=(const Mp3Decoder&) = delete;

  bool open() {
    init_library();
    int error = MPG123_OK;
    handle_ = mpg123_new(nullptr, &error);
    if (handle_ == nullptr) return false;
    // Added to the default flags: setting MPG123_FLAGS would drop gapless decoding, and the
    // encoder's delay and padding would then lengthen every take. Quiet: a damaged file is
    // answered, not printed to standard error.
    if (mpg123_param(handle_, MPG123_ADD_FLAGS, MPG123_FORCE_FLOAT | MPG123_QUIET, 0.0) !=
            MPG123_OK ||
        mpg123_format_none(handle_) != MPG123_OK) {
      return false;
    }
    const long* rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    for (std::size_t i = 0; i < count; ++i) {
      mpg123_format(handle_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    }
    if (mpg123_open_fd(handle_, fd_.get()) != MPG123_OK) return false;
    return read_format();
  }

  Step next(Block& block) override {
    block.samples.resize(buffer_floats_);
    std::size_t done = 0;
    const int status =
        mpg123_read(handle_, block.samples.data(), block.samples.size() * sizeof(float), &done);
    block.samples.resize(done / sizeof(float));
    block.channels = channels_;
    block.sample_rate = rate_;
    if (status == MPG123_NEW_FORMAT) {
      // The stretch after this one carries the new layout; decode_peaks stops there if it
      // differs.
      if (!read_format()) return Step::kEnd;
      block.channels = channels_;
      block.sample_rate = rate_;
      return Step::kBlock;
    }
    if (status == MPG123_OK) return Step::kBlock;
    // MPG123_DONE, and every failure, ends reading; what was decoded is kept.
    return done > 0 ? Step::kBlock : Step::kEnd;
  }

  // The length as mpg123 gives it without scanning the file.
  std::optional<double> seconds() const {
    const auto samples = mpg123_length(handle_);
    if (samples <= 0 || rate_ == 0) return std::nullopt;
    return static_cast<double>(samples) / rate_;
  }

 private:
  bool read_format() {
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    if (mpg123_getformat(handle_, &rate, &channels, &encoding) != MPG123_OK) return false;
    if (encoding != MPG123_ENC_FLOAT_32 || channels <= 0 || rate <= 0) return false;
    rate_ = static_cast<std::uint32_t>(rate);
    channels_ = static_cast<std::uint32_t>(channels);
    buffer_floats_ = std::max<std::size_t>(mpg123_outblock(handle_) / sizeof(float), 1152 * 2);
    return true;
  }

  fs::Descriptor fd_;
  mpg123_handle* handle_ = nullptr;
  std::uint32_t rate_ = 0;
  std::uint32_t channels_ = 0;
  std::size_t buffer_floats_ = 4608;
};

// The end of the ID3v2 tags at the start of the file open as `fd` (tags may follow one another),
// or 0 when it starts with none. A tag's header: "ID3", its version (two bytes below 0xFF), flags
// (0x10: a footer of 10 bytes follows), and its size after the header in four bytes of seven bits.
std::uint64_t id3v2_end(int fd) {
  constexpr int kMostTags = 8;
  std::uint64_t end = 0;
  for (int tag = 0; tag < kMostTags; ++tag) {
    unsigned char header[10];
    std::size_t got = 0;
    while (got < sizeof header) {
      auto n = fs::file_ops().read_at(fd, header + got, sizeof header - got,
                                      static_cast<off_t>(end + got));
      if (!n && n.error() == std::errc::interrupted) continue;
      if (!n || *n == 0) return end;
      got += *n;
    }
    if (std::memcmp(header, "ID3", 3) != 0 || header[3] == 0xFF || header[4] == 0xFF ||
        ((header[6] | header[7] | header[8] | header[9]) & 0x80) != 0) {
      return end;
    }
    const std::uint64_t body = static_cast<std::uint64_t>(header[6]) << 21 |
                               static_cast<std::uint64_t>(header[7]) << 14 |
                               static_cast<std::uint64_t>(header[8]) << 7 | header[9];
    end += sizeof header + body + ((header[5] & 0x10) != 0 ? 10 : 0);
  }
  return end;
}

}  // namespace

std::optional<HeaderLength> mp3_header_length(fs::Descriptor fd) {
  const std::uint64_t audio_start = id3v2_end(fd.get());
  Mp3Decoder decoder(std::move(fd));
  if (!decoder.open()) return std::nullopt;
  const auto seconds = decoder.seconds();
  if (!seconds) return std::nullopt;
  return HeaderLength{*seconds, audio_start};
}

std::expected<std::unique_ptr<Decoder>, CommandError> open_mp3_decoder(fs::Descriptor fd) {
  auto decoder = std::make_unique<Mp3Decoder>(std::move(fd));
  if (!decoder->open()) return std::unexpected(peaks_invalid_error(kUnreadableRecording));
  return decoder;
}

}  // namespace storloom::audio
