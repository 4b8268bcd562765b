// The WAV reader on any bytes: it answers peaks or one of its refusals, never anything else, and
// the peaks it answers are laid out as the window reads them, the same for both layouts.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "audio/wav_reader.h"

namespace {

using storloom::CommandError;
using storloom::ErrorKind;
using storloom::audio::WaveformPeaks;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Rebuilds the expected error and compares it whole, so a refusal with the right kind but any
// other differing part still fails.
void check_refusal(const CommandError& error) {
  switch (error.kind()) {
    case ErrorKind::kInvalid:
      if (error != storloom::audio::peaks_invalid_error(error.message())) {
        fail("an invalid answer without its one issue");
      }
      return;
    case ErrorKind::kUnavailable:
      if (error != storloom::audio::too_long_error() &&
          error != storloom::audio::unsupported_format_error()) {
        fail("an unexpected unavailable answer");
      }
      return;
    default:
      fail("a refusal of an unexpected kind");
  }
}

// Returns the number of peaks in each slot, at two bytes a peak: 12 bytes in 2 slots give 12 / 4 =
// 3. The remainder check comes first, so the division drops nothing.
std::size_t check_peaks(const WaveformPeaks& peaks, std::uint32_t slots) {
  if (peaks.channels != slots) fail("the slots do not follow the layout");
  if (peaks.sample_rate == 0) fail("peaks without a sample rate");
  if (peaks.data.size() % (2 * std::size_t{slots}) != 0) fail("a part peak");
  for (char byte : peaks.data) {
    // The cast reads the byte as signed whatever the signedness of char, and -128 is the one value
    // outside the symmetric range.
    if (static_cast<std::int8_t>(byte) == -128) fail("a byte outside -127..127");
  }
  return peaks.data.size() / (2 * std::size_t{slots});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("wav", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create failed");
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) fail("write failed");
  auto mixed = storloom::audio::read_wav_peaks(fd, size, 256, false);
  auto split = storloom::audio::read_wav_peaks(fd, size, 256, true);
  close(fd);
  // Once both layouts are known to agree, testing mixed alone decides for split as well, so
  // reading its error or its peaks below is valid.
  if (mixed.has_value() != split.has_value()) fail("the layouts disagree on the file");
  if (!mixed) {
    check_refusal(mixed.error());
    if (mixed.error() != split.error()) fail("the layouts are refused differently");
    return 0;
  }
  // Counts are compared per slot, not as raw sizes: for two channels, 6 mixed bytes and 12 split
  // bytes both come to 3 peaks.
  if (check_peaks(*mixed, 1) != check_peaks(*split, split->channels)) {
    fail("the layouts make different numbers of peaks");
  }
  if (mixed->duration_ms != split->duration_ms) fail("the layouts last differently");
  // The bound grows with the input and leaves room for one more peak per channel: 100 bytes and 2
  // channels allow 200 + 4 = 204 peak bytes.
  if (split->data.size() > size * 2 + 2 * std::size_t{split->channels}) {
    fail("more peak bytes than the file could hold");
  }
  return 0;
}
