// MP3 through mpg123, reading the descriptor itself (mpg123_open_fd), with float output.
#include <mpg123.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "audio/decoder.h"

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

}  // namespace

std::optional<double> mp3_header_seconds(fs::Descriptor fd) {
  Mp3Decoder decoder(std::move(fd));
  if (!decoder.open()) return std::nullopt;
  return decoder.seconds();
}

std::expected<std::unique_ptr<Decoder>, CommandError> open_mp3_decoder(fs::Descriptor fd) {
  auto decoder = std::make_unique<Mp3Decoder>(std::move(fd));
  if (!decoder->open()) return std::unexpected(peaks_invalid_error(kUnreadableRecording));
  return decoder;
}

}  // namespace storloom::audio
