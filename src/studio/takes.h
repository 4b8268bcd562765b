// Takes exchanged with the studio: the project's takes with their oids (and their bytes when
// asked by path), and takes fetched from the studio written onto disk, each under its `ifOid`
// guard. Neither touches the agreement or the index: the studio client records the takes
// afterwards.
//
// Plain functions; the caller holds the open project's lock across each call, reading and writing
// the take files included.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::studio {

// One take of the project as the studio sees it.
struct ListedTake {
  std::string path;
  std::string oid;
  std::size_t size = 0;
  // The bytes in base64, when the takes were asked for by path.
  std::optional<std::string> base64;
};

// audio::takes::list_recordings' takes in its order, only those named in `wanted` when given
// (then with their bytes). A take that cannot be read fails the listing.
std::expected<std::vector<ListedTake>, CommandError> list_takes(
    const std::filesystem::path& root, const std::optional<std::vector<std::string>>& wanted);

// The paths written and those skipped because their guard no longer matched, in the order given.
struct WrittenTakes {
  std::vector<std::string> written;
  std::vector<std::string> skipped;
};

// Checks every record {path, base64, ifOid?} first (a voice-over take, a well-formed guard, a
// path inside the project; the first that fails is the answer and nothing is written), then
// writes each whose guard still matches.
std::expected<WrittenTakes, CommandError> write_takes(const std::filesystem::path& root,
                                                      const std::vector<json::Value>& recordings);

}  // namespace storloom::studio
