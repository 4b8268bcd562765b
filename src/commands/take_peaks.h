// storloom_audio_peaks: the waveform of a line's take, from the index's peaks cache while the
// take file is unchanged and the row names the format of the take's extension, else decoded
// (audio/peaks.h) and kept in the cache.
//
// Locks: AppState's project lock, then the index lock, for the take lookup and the cache lookup;
// both are released before decoding, which blocks only this command's worker. The store takes
// them again in the same order, and goes only to the index the lookup used: when another project
// was opened meanwhile, the peaks are answered and not kept (they could name another recording
// there). A store that fails is logged and the peaks still answered; the next request decodes
// again.
#pragma once

#include <expected>
#include <string_view>

#include "audio/peaks.h"
#include "audio/takes.h"
#include "error/command_error.h"
#include "json/json.h"

namespace storloom::framework {
class CommandContext;
}  // namespace storloom::framework

namespace storloom::commands {

using framework::CommandContext;

// {asset: {assetKey, durationMs, fingerprint, format, locale, resolution}, channels,
//  peaksBase64, sampleRate, samplesPerPeak}.
json::Value peaks_response(const audio::takes::TakeFile& take, std::string_view fingerprint,
                           std::string_view format, const audio::WaveformPeaks& peaks);

// storloom_audio_peaks {string, locale, asset?, name?, samplesPerPeak?, perChannel?}.
std::expected<json::Value, CommandError> take_peaks(CommandContext& context);

}  // namespace storloom::commands
