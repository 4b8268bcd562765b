#include "versions/publish_changes.h"

#include <optional>
#include <string_view>
#include <utility>

#include "fs/canonical_json.h"
#include "paths/units.h"
#include "versions/objects.h"

namespace storloom::versions {
namespace {

// The unit a file names, with its canonical text.
struct NamedUnit {
  json::Value unit;
  std::string text;
};

std::optional<NamedUnit> named_unit(std::string_view path) {
  auto unit = paths::unit_for_path(path);
  if (!unit) return std::nullopt;
  std::string text = fs::to_pretty_json(*unit);
  return NamedUnit{std::move(*unit), std::move(text)};
}

// Whether the publish carries a changed file naming `named`: a file that names no unit always
// travels, one that names a unit only when that unit was chosen.
bool carried(const std::optional<NamedUnit>& named, const std::set<std::string>& requested) {
  return !named || requested.contains(named->text);
}

// The units of the carried files, each once, in the order they were first met.
struct MetUnits {
  std::vector<json::Value> units;
  std::set<std::string> texts;

  void note(NamedUnit named) {
    if (texts.insert(std::move(named.text)).second) units.push_back(std::move(named.unit));
  }
};

}  // namespace

std::expected<PublishChanges, CommandError> store_publish_changes(
    const std::filesystem::path& root, const std::filesystem::path& versions,
    const VersionState& current, const VersionState& published,
    const std::set<std::string>& requested) {
  PublishChanges changes;
  MetUnits met;
  ObjectBatch objects(versions);
  for (const auto& [path, oid] : current) {
    auto was = published.find(path);
    if (was != published.end() && was->second == oid) continue;
    std::optional<NamedUnit> named = named_unit(path);
    if (!carried(named, requested)) continue;
    if (named) met.note(std::move(*named));
    auto stored = objects.store_file(root / path);
    if (!stored) return std::unexpected(std::move(stored.error()));
    changes.changed.push_back({path, std::move(*stored)});
  }
  for (const auto& [path, oid] : published) {
    if (current.contains(path)) continue;
    std::optional<NamedUnit> named = named_unit(path);
    if (!carried(named, requested)) continue;
    if (named) met.note(std::move(*named));
    changes.changed.push_back({path, std::nullopt});
    ++changes.removed;
  }
  changes.units = std::move(met.units);
  // A publish without a chosen unit writes no line: its objects are dropped with the batch.
  if (changes.units.empty()) return changes;
  if (auto durable = objects.make_durable(); !durable) return std::unexpected(durable.error());
  return changes;
}

}  // namespace storloom::versions
