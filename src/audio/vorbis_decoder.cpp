// Ogg Vorbis through vorbisfile, read from the descriptor with our own callback (pread through
// fs::file_ops(), so tests can fail a read like any other file read of the core).
#include <sys/stat.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "audio/decoder.h"
#include "fs/file_ops.h"

namespace storloom::audio {
namespace {

// Frames asked of vorbisfile per call.
constexpr int kFramesPerRead = 4096;

struct Source {
  fs::Descriptor fd;
  std::int64_t size = 0;
  std::int64_t position = 0;
  // What is left of the bytes it may read; none: no bound.
  std::optional<std::uint64_t> bytes_left;
};

std::size_t read_source(void* into, std::size_t size, std::size_t count, void* opaque) {
  auto* source = static_cast<Source*>(opaque);
  if (size == 0 || count == 0 || source->position >= source->size) return 0;
  std::size_t wanted = size * count;
  if (source->bytes_left) {
    if (*source->bytes_left < size) {
      errno = EFBIG;
      return 0;
    }
    wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, *source->bytes_left));
  }
  for (;;) {
    auto got = fs::file_ops().read_at(source->fd.get(), into, wanted,
                                      static_cast<off_t>(source->position));
    if (!got) {
      if (got.error() == std::errc::interrupted) continue;
      // vorbisfile takes 0 with errno set as a failed read.
      errno = got.error().value() != 0 ? got.error().value() : EIO;
      return 0;
    }
    source->position += static_cast<std::int64_t>(*got);
    if (source->bytes_left) *source->bytes_left -= *got;
    return *got / size;
  }
}

// Moves the reading position as fseek would; -1 for a place before the start.
int seek_source(void* opaque, ogg_int64_t offset, int whence) {
  auto* source = static_cast<Source*>(opaque);
  std::int64_t from = 0;
  if (whence == SEEK_CUR) {
    from = source->position;
  } else if (whence == SEEK_END) {
    from = source->size;
  } else if (whence != SEEK_SET) {
    return -1;
  }
  if (from + offset < 0) return -1;
  source->position = from + offset;
  return 0;
}

long tell_source(void* opaque) { return static_cast<long>(static_cast<Source*>(opaque)->position); }

// `length` bytes at `offset`, or fewer at the end of the file; none when a read fails.
std::optional<std::string> read_span(int fd, std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    auto got = fs::file_ops().read_at(fd, bytes.data() + done, length - done,
                                      static_cast<off_t>(offset + done));
    if (!got && got.error() == std::errc::interrupted) continue;
    if (!got) return std::nullopt;
    if (*got == 0) break;
    done += *got;
  }
  bytes.resize(done);
  return bytes;
}

std::uint32_t serial_of(std::string_view page) {
  std::uint32_t serial = 0;
  for (int i = 3; i >= 0; --i) serial = serial << 8 | static_cast<unsigned char>(page[14 + i]);
  return serial;
}

// Whether the file's last page belongs to the stream its first page starts: a chained file (one
// stream after another, as a recorder that starts anew at every pause writes it) ends with
// another. Unsure (no page found at either end) counts as no.
bool ends_its_first_stream(int fd, std::uint64_t size) {
  constexpr std::size_t kPageHeader = 27;
  constexpr std::size_t kTail = 65536 + 27 + 255;  // the longest page and then some
  const auto first = read_span(fd, 0, kPageHeader);
  if (!first || first->size() < kPageHeader || !first->starts_with("OggS")) return false;
  const std::uint64_t tail_start = size > kTail ? size - kTail : 0;
  const auto tail = read_span(fd, tail_start, static_cast<std::size_t>(size - tail_start));
  if (!tail) return false;
  // The last page is the one that ends at the end of the file.
  for (std::size_t at = tail->size(); at > 0;) {
    at = tail->rfind("OggS", at - 1);
    if (at == std::string::npos) break;
    const std::string_view page = std::string_view(*tail).substr(at);
    if (page.size() < kPageHeader) continue;
    const auto segments = static_cast<unsigned char>(page[26]);
    if (page.size() < kPageHeader + segments) continue;
    std::size_t length = kPageHeader + segments;
    for (std::size_t i = 0; i < segments; ++i) {
      length += static_cast<unsigned char>(page[kPageHeader + i]);
    }
    if (length == page.size()) return serial_of(page) == serial_of(*first);
  }
  return false;
}

bool measure(Source& source) {
  struct stat status {};
  if (::fstat(source.fd.get(), &status) != 0) return false;
  source.size = status.st_size;
  return true;
}

class VorbisDecoder final : public Decoder {
 public:
  explicit VorbisDecoder(fs::Descriptor fd) { source_.fd = std::move(fd); }
  ~VorbisDecoder() override {
    if (open_) ov_clear(&file_);
  }
  VorbisDecoder(const VorbisDecoder&) = delete;
  VorbisDecoder& operator=(const VorbisDecoder&) = delete;

  bool open() {
    if (!measure(source_)) return false;
    // Read as a stream from the start, without seeking: opened as seekable, vorbisfile starts
    // the reading of a chained file at its last link, so a change of rate would keep the wrong
    // part. On failure vorbisfile clears the handle itself.
    const ov_callbacks callbacks = {read_source, nullptr, nullptr, nullptr};
    if (ov_open_callbacks(&source_, &file_, nullptr, 0, callbacks) < 0) return false;
    open_ = true;
    const vorbis_info* info = ov_info(&file_, -1);
    return info != nullptr && info->channels > 0;
  }

  Step next(Block& block) override {
    block.samples.clear();
    float** planes = nullptr;
    int link = 0;
    const long frames = ov_read_float(&file_, &planes, kFramesPerRead, &link);
    if (frames == OV_HOLE) return Step::kBlock;
    if (frames <= 0) return Step::kEnd;
    const vorbis_info* info = ov_info(&file_, link);
    if (info == nullptr || info->channels <= 0) return Step::kEnd;
    const auto channels = static_cast<std::size_t>(info->channels);
    block.channels = static_cast<std::uint32_t>(info->channels);
    block.sample_rate = info->rate > 0 ? static_cast<std::uint32_t>(info->rate) : 0;
    block.samples.resize(static_cast<std::size_t>(frames) * channels);
    for (std::size_t c = 0; c < channels; ++c) {
      const float* plane = planes[c];
      float* out = block.samples.data() + c;
      for (long f = 0; f < frames; ++f, out += channels) *out = plane[f];
    }
    return Step::kBlock;
  }

 private:
  Source source_;
  OggVorbis_File file_{};
  bool open_ = false;
};

}  // namespace

std::optional<HeaderLength> vorbis_header_length(fs::Descriptor fd) {
  Source source;
  source.fd = std::move(fd);
  source.bytes_left = kHeaderBytes;
  if (!measure(source)) return std::nullopt;
  // vorbisfile walks every link of a chained file, and leaks what it read of them when a read
  // fails midway: a chained take has no length here.
  if (!ends_its_first_stream(source.fd.get(), static_cast<std::uint64_t>(source.size))) {
    return std::nullopt;
  }
  // Opened as seekable, vorbisfile reads the headers, then the last page for the length.
  OggVorbis_File file{};
  const ov_callbacks callbacks = {read_source, seek_source, nullptr, tell_source};
  if (ov_open_callbacks(&source, &file, nullptr, 0, callbacks) < 0) return std::nullopt;
  std::optional<HeaderLength> length;
  // Not seekable (a seek refused at once): no last page read, no length.
  if (ov_seekable(&file) != 0 && file.links > 0 && file.dataoffsets != nullptr) {
    const double seconds = ov_time_total(&file, -1);
    if (seconds > 0) {
      length = HeaderLength{seconds, static_cast<std::uint64_t>(file.dataoffsets[0])};
    }
  }
  ov_clear(&file);
  return length;
}

std::expected<std::unique_ptr<Decoder>, CommandError> open_vorbis_decoder(fs::Descriptor fd) {
  auto decoder = std::make_unique<VorbisDecoder>(std::move(fd));
  if (!decoder->open()) return std::unexpected(peaks_invalid_error(kUnreadableRecording));
  return decoder;
}

}  // namespace storloom::audio
