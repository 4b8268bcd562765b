// The waveform peaks kept in the index's `peaks` table: one row per take, language, resolution
// and layout, used again while the take file keeps the fingerprint (revision token) it had when
// its peaks were made. The fingerprint is not part of the key, so a changed take keeps one row,
// replaced the next time its peaks are made; rows go only when the index is rebuilt.
//
// One statement each, outside any transaction. The caller holds the project's index lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/peaks.h"
#include "index/database.h"

namespace storloom::index {

struct PeaksKey {
  std::string_view asset_key;
  std::string_view locale;
  std::int64_t samples_per_peak = 0;
  bool per_channel = false;
  std::string_view fingerprint;
};

struct StoredPeaks {
  // samples_per_peak is the key's.
  audio::WaveformPeaks peaks;
  std::string format;
};

// The row of the key made from a file with exactly this fingerprint, or none. A `data` column
// that is not a BLOB is a database failure.
DbResult<std::optional<StoredPeaks>> lookup_peaks(Database& database, const PeaksKey& key);

// Inserts the row of the key, or replaces every column of the one already there.
DbResult<void> store_peaks(Database& database, const PeaksKey& key,
                           const audio::WaveformPeaks& peaks, std::string_view format);

}  // namespace storloom::index
