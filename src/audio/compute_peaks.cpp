// compute_peaks: the reader chosen by the take's extension, and the test hook before a decode.
#include <mutex>
#include <string>
#include <utility>

#include "audio/decoder.h"
#include "audio/peaks.h"
#include "audio/wav_reader.h"
#include "fs/regular_file.h"
#include "json/json.h"
#include "text/utf8.h"

namespace storloom::audio {
namespace {

// Guards before_decode_hook, which one thread may replace through set_before_decode while another
// reads it in before_decode.
std::mutex hook_mutex;
std::function<void(const std::filesystem::path&)> before_decode_hook;

void before_decode(const std::filesystem::path& path) {
  std::function<void(const std::filesystem::path&)> hook;
  {
    // The hook is copied under the lock and called after its release, so a hook that blocks holds
    // up no other thread here, and one that calls set_before_decode does not deadlock on this
    // non-recursive mutex.
    std::lock_guard lock(hook_mutex);
    hook = before_decode_hook;
  }
  if (hook) hook(path);
}

// The extension as compute_peaks compares it: after the last "." of the file name, ASCII
// lower-cased; empty when there is none or it is not UTF-8.
std::string lower_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string extension = name.substr(dot + 1);
  // compute_peaks quotes the extension in its refusal, so a byte that starts no valid UTF-8
  // sequence empties the whole result here.
  for (std::size_t at = 0; at < extension.size();) {
    if (static_cast<unsigned char>(extension[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t length = text::utf8_sequence(extension, at);
    if (length == 0) return {};
    at += length;
  }
  // Bytes of multi-byte sequences are 0x80 or above and so never match A to Z; "WAV" becomes "wav"
  // whatever the locale.
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

}  // namespace

std::expected<WaveformPeaks, CommandError> compute_peaks(const std::filesystem::path& path,
                                                         std::int64_t samples_per_peak,
                                                         bool per_channel) {
  if (samples_per_peak < kMinSamplesPerPeak) {
    json::Value issue = {{"path", json::Value::array({"samplesPerPeak"})},
                         {"message", "finer than the stored resolution"},
                         {"code", "out-of-range"}};
    return std::unexpected(
        CommandError(ErrorKind::kInvalid, "StorLoom does not store more waveform detail than this.")
            .with_detail("issues", json::Value::array({std::move(issue)})));
  }
  const std::string extension = lower_extension(path);
  if (extension != "wav" && extension != "ogg" && extension != "mp3") {
    return std::unexpected(CommandError::unavailable(
        kPeaksSubsystem, "StorLoom cannot draw the waveform for a ." + extension +
                             " take yet. It will still play."));
  }
  // Comes after both refusals, so the hook runs only for a take that is about to be opened.
  before_decode(path);
  auto file = fs::open_regular(path);
  if (!file) return std::unexpected(CommandError::from_io(file.error()));
  if (extension == "wav") {
    // The WAV reader gets the bare descriptor number, so `file` must outlive the call;
    // decode_peaks below takes the descriptor over instead.
    return read_wav_peaks(file->fd.get(), static_cast<std::uint64_t>(file->status.st_size),
                          samples_per_peak, per_channel);
  }
  return decode_peaks(std::move(file->fd), extension, samples_per_peak, per_channel);
}

void set_before_decode(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lock(hook_mutex);
  before_decode_hook = std::move(hook);
}

}  // namespace storloom::audio
