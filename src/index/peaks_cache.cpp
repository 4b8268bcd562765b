/*
 * Keeps computed waveform peaks in a table and finds them again by key and file fingerprint.
 * store_peaks writes the fingerprint beside the peaks, and lookup_peaks demands the same one, so
 * peaks of a changed file read as a miss and the next store overwrites them.
 */
#include "index/peaks_cache.h"

#include <sqlite3.h>

namespace storloom::index {

DbResult<std::optional<StoredPeaks>> lookup_peaks(Database& database, const PeaksKey& key) {
  // A row made from an earlier state of the file matches the first four conditions but not ?5, and
  // so gives no row, just like a key never stored.
  auto statement = database.prepare(
      "SELECT data, channels, sample_rate, duration_ms, format FROM peaks WHERE asset_key = ?1 "
      "AND locale = ?2 AND samples_per_peak = ?3 AND per_channel = ?4 AND fingerprint = ?5");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, key.asset_key)
      .bind(2, key.locale)
      .bind(3, key.samples_per_peak)
      .bind(4, std::int64_t{key.per_channel ? 1 : 0})
      .bind(5, key.fingerprint);
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<StoredPeaks>();
  // An SQLite column can hold a value of another type than expected, so the type is checked before
  // the bytes are taken as peaks.
  if (!statement->is_blob(0)) {
    return std::unexpected(DbError{SQLITE_MISMATCH, "the stored peaks are not a BLOB"});
  }
  StoredPeaks stored;
  stored.peaks.data = statement->blob(0);
  stored.peaks.channels = static_cast<std::uint32_t>(statement->integer(1));
  stored.peaks.sample_rate = static_cast<std::uint32_t>(statement->integer(2));
  stored.peaks.duration_ms = statement->integer(3);
  // Not selected, since the WHERE clause has already matched the column to this value.
  stored.peaks.samples_per_peak = key.samples_per_peak;
  stored.format = statement->text(4);
  return std::optional<StoredPeaks>(std::move(stored));
}

DbResult<void> store_peaks(Database& database, const PeaksKey& key,
                           const audio::WaveformPeaks& peaks, std::string_view format) {
  // The conflict target leaves out the fingerprint: storing "b" over a row made from "a" updates
  // that row instead of adding a second. SQLite accepts the target only while a unique index
  // covers exactly these four columns.
  auto statement = database.prepare(
      "INSERT INTO peaks (asset_key, locale, samples_per_peak, per_channel, fingerprint, "
      "channels, sample_rate, duration_ms, format, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
      "?9, ?10) ON CONFLICT (asset_key, locale, samples_per_peak, per_channel) DO UPDATE SET "
      "fingerprint = excluded.fingerprint, channels = excluded.channels, sample_rate = "
      "excluded.sample_rate, duration_ms = excluded.duration_ms, format = excluded.format, data "
      "= excluded.data");
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, key.asset_key)
      .bind(2, key.locale)
      .bind(3, key.samples_per_peak)
      .bind(4, std::int64_t{key.per_channel ? 1 : 0})
      .bind(5, key.fingerprint)
      .bind(6, std::int64_t{peaks.channels})
      .bind(7, std::int64_t{peaks.sample_rate})
      .bind(8, peaks.duration_ms)
      .bind(9, format)
      .bind_blob(10, peaks.data);
  return statement->run();
}

}  // namespace storloom::index
