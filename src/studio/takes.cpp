/*
 * Reads a project's recordings out with their hashes, and writes fetched recordings in. list_takes
 * handles one file at a time, while write_takes makes two passes: the first decodes and checks the
 * records into memory, the second compares guards with the disk and writes. That comparison and
 * the write are separate steps, so the caller's lock has to span the whole call.
 */
#include "studio/takes.h"

#include <algorithm>
#include <utility>

#include "audio/incoming_takes.h"
#include "audio/takes.h"
#include "codec/base64.h"
#include "crypto/sha256.h"
#include "fs/regular_file.h"
#include "paths/project_io.h"
#include "paths/safe_path.h"
#include "studio/guards.h"

namespace storloom::studio {
namespace stdfs = std::filesystem;

namespace {

// One checked recording, ready to be written.
struct Incoming {
  // The path as the record gave it, which is also the name reported back; `target` is the same
  // path resolved inside the project.
  std::string path;
  stdfs::path target;
  std::string bytes;
  // Only its form is checked in the first pass; it is compared with the file just before the
  // write.
  Guard guard;
};

}  // namespace

std::expected<std::vector<ListedTake>, CommandError> list_takes(
    const stdfs::path& root, const std::optional<std::vector<std::string>>& wanted) {
  std::vector<ListedTake> takes;
  for (const std::string& path : audio::takes::list_recordings(root)) {
    // Without `wanted` nothing is filtered, but an empty list filters out everything. A wanted
    // path that is not among the recordings is left out without an error.
    if (wanted && std::ranges::find(*wanted, path) == wanted->end()) continue;
    auto file = paths::resolve_in_project(root, path);
    // A path that does not resolve inside the project is passed over, whereas a failed read below
    // ends the listing.
    if (!file) continue;
    auto bytes = fs::read_regular(*file);
    if (!bytes) return std::unexpected(CommandError::from_io(bytes.error()));
    auto oid = crypto::sha256_hex(*bytes);
    if (!oid) return std::unexpected(std::move(oid.error()));
    // Hash, size and base64 all come from the one read above, so they describe the same bytes.
    ListedTake take{path, std::move(*oid), bytes->size(), std::nullopt};
    if (wanted) take.base64 = codec::base64_encode(*bytes);
    takes.push_back(std::move(take));
  }
  return takes;
}

std::expected<WrittenTakes, CommandError> write_takes(const stdfs::path& root,
                                                      const std::vector<json::Value>& recordings) {
  std::vector<Incoming> incoming;
  incoming.reserve(recordings.size());
  for (const json::Value& record : recordings) {
    // at() and get() throw on a missing member or one that is not a string, so records must arrive
    // with both members as strings.
    std::string path = record.at("path").get<std::string>();
    std::optional<std::string> bytes =
        codec::base64_decode(record.at("base64").get_ref<const std::string&>());
    if (!bytes || !audio::takes::is_voice_over_take(path, *bytes)) {
      return std::unexpected(audio::takes::not_a_voice_over_take(path));
    }
    Guard guard = guard_of(record);
    if (auto checked = check_oid(path, guard); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    auto target = paths::resolve_in_project(root, path);
    if (!target) return std::unexpected(std::move(target.error()));
    incoming.push_back({std::move(path), std::move(*target), std::move(*bytes), std::move(guard)});
  }
  WrittenTakes done;
  // Nothing has been written before this loop. A failure inside it ends the call, and files
  // written by earlier rounds stay.
  for (const Incoming& take : incoming) {
    auto matches = still_matches(take.target, take.guard);
    if (!matches) return std::unexpected(std::move(matches.error()));
    // A lost guard is a result, not an error: if only the second of three records no longer
    // matches, `written` holds the first and third and `skipped` the second.
    if (!*matches) {
      done.skipped.push_back(take.path);
      continue;
    }
    if (auto written = paths::write_project_file(root, take.target, take.bytes, false); !written) {
      return std::unexpected(std::move(written.error()));
    }
    done.written.push_back(take.path);
  }
  return done;
}

}  // namespace storloom::studio
