#include "commands/take_peaks.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audio/take_files.h"
#include "codec/base64.h"
#include "framework/command_context.h"
#include "fs/revision.h"
#include "index/peaks_cache.h"
#include "state/app_state.h"

namespace storloom::commands {
namespace {

// What the lookup found, with the project lock released.
struct Lookup {
  audio::takes::FoundTake found;
  std::string fingerprint;
  std::string format;
  // The index the lookup used; the store goes there or nowhere.
  std::shared_ptr<index::ProjectIndex> index;
  std::optional<index::StoredPeaks> stored;
};

index::PeaksKey peaks_key(const Lookup& lookup, std::int64_t samples_per_peak, bool per_channel) {
  return index::PeaksKey{lookup.found.take.asset_key, lookup.found.take.locale, samples_per_peak,
                         per_channel, lookup.fingerprint};
}

std::expected<Lookup, CommandError> look_up(framework::CommandContext& context,
                                            std::int64_t samples_per_peak, bool per_channel) {
  return state::with_open_session(
      context.state<state::AppState>("state"),
      [&](state::ProjectSession& session) -> std::expected<Lookup, CommandError> {
        auto found = audio::takes::find_and_resolve(
            session.root(), context.text("string"), context.text("locale"),
            context.optional_text("asset"), context.optional_text("name"));
        if (!found) return std::unexpected(std::move(found.error()));
        auto fingerprint = fs::revision_of(found->resolved);
        if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
        // Named before `found` is moved into the lookup.
        std::string format(audio::format_of_extension(found->take.path));
        Lookup lookup{std::move(*found), std::move(*fingerprint), std::move(format),
                      session.index(), std::nullopt};
        auto database = lookup.index->lock();
        if (!database) return std::unexpected(std::move(database.error()));
        auto stored =
            index::lookup_peaks(**database, peaks_key(lookup, samples_per_peak, per_channel));
        if (!stored) return std::unexpected(stored.error().to_command_error());
        // A row naming another format than the take's path gives is a miss: made again, it is
        // replaced.
        if (*stored && (*stored)->format == lookup.format) lookup.stored = std::move(*stored);
        return lookup;
      });
}

// Keeps the peaks in the index the lookup used, if that project is still the open one. Only
// the project slot's own failures are answered; the store's are logged. The project lock is let
// go before the write, which may wait for another program's lock on the index: the commands that
// only look at the project go on meanwhile, and a close ends the wait. A take whose fingerprint
// has moved on by the time the index is written keeps nothing: a later request may have kept the
// peaks of the take as it is now, which these, of the take as it was, would replace.
std::expected<void, CommandError> store(framework::CommandContext& context, const Lookup& lookup,
                                        std::int64_t samples_per_peak, bool per_channel,
                                        const audio::WaveformPeaks& peaks) {
  auto still_open = state::with_open_session(
      context.state<state::AppState>("state"),
      [&](state::ProjectSession& session) -> std::expected<bool, CommandError> {
        return session.index() == lookup.index;
      });
  if (!still_open) return std::unexpected(std::move(still_open.error()));
  if (!*still_open) return {};
  std::optional<index::DbError> failure;
  auto stored =
      lookup.index->write([&](index::Database& database) -> std::expected<void, CommandError> {
        failure.reset();
        auto current = fs::revision_of(lookup.found.resolved);
        if (!current || *current != lookup.fingerprint) return {};
        auto done = index::store_peaks(database, peaks_key(lookup, samples_per_peak, per_channel),
                                       peaks, lookup.format);
        if (done) return {};
        failure = done.error();
        return std::unexpected(failure->to_command_error());
      });
  if (!stored) {
    spdlog::warn("storloom: the waveform of {} was not kept: {}", lookup.found.take.path,
                 failure ? failure->to_text() : stored.error().to_text());
  }
  return {};
}

}  // namespace

json::Value peaks_response(const audio::takes::TakeFile& take, std::string_view fingerprint,
                           std::string_view format, const audio::WaveformPeaks& peaks) {
  json::Value asset{{"assetKey", take.asset_key},
                    {"durationMs", peaks.duration_ms},
                    {"fingerprint", std::string(fingerprint)},
                    {"format", std::string(format)},
                    {"locale", take.locale},
                    {"resolution", std::string(take.resolution)}};
  return json::Value{{"asset", std::move(asset)},
                     {"channels", peaks.channels},
                     {"peaksBase64", codec::base64_encode(peaks.data)},
                     {"sampleRate", peaks.sample_rate},
                     {"samplesPerPeak", peaks.samples_per_peak}};
}

std::expected<json::Value, CommandError> take_peaks(framework::CommandContext& context) {
  const std::int64_t samples_per_peak =
      context.optional_number("samplesPerPeak").value_or(audio::kMinSamplesPerPeak);
  const bool per_channel = context.optional_boolean("perChannel").value_or(false);
  auto lookup = look_up(context, samples_per_peak, per_channel);
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  if (lookup->stored) {
    return peaks_response(lookup->found.take, lookup->fingerprint, lookup->stored->format,
                          lookup->stored->peaks);
  }
  auto peaks = audio::compute_peaks(lookup->found.resolved, samples_per_peak, per_channel);
  if (!peaks) return std::unexpected(std::move(peaks.error()));
  if (auto stored = store(context, *lookup, samples_per_peak, per_channel, *peaks); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return peaks_response(lookup->found.take, lookup->fingerprint, lookup->format, *peaks);
}

}  // namespace storloom::commands
