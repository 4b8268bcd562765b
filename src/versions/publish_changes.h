// What one publish of chosen units carries: the files that differ from the last published version
// and either name one of the chosen units or name no unit at all (the manifest, recordings,
// pictures... travel with every publish), with the content of the added and changed ones stored.
//
// Callers hold state::WRITE_LOCK. When the answer names a chosen unit, every object it names is
// whole on the device (ObjectBatch::make_durable), so a journal line may name them; otherwise the
// objects are not kept.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "error/command_error.h"
#include "json/json.h"
#include "versions/records.h"

namespace storloom::versions {

struct PublishChanges {
  // The added and changed files with the oid of their stored content, in the order of `current`,
  // then the removed ones without an oid, in the order of `published`.
  std::vector<FileChange> changed;
  // How many entries of `changed` are removals.
  std::size_t removed = 0;
  // The chosen units that have a carried file, each once, in the order of their first file.
  std::vector<json::Value> units;
};

// `requested` holds the chosen units' canonical texts (fs::to_pretty_json). The first file that
// cannot be stored, or a failure to make the objects durable, fails the whole call.
std::expected<PublishChanges, CommandError> store_publish_changes(
    const std::filesystem::path& root, const std::filesystem::path& versions,
    const VersionState& current, const VersionState& published,
    const std::set<std::string>& requested);

}  // namespace storloom::versions
