/*
 * Checks a plugin's manifest and its base64 files, then ties them together in one SHA-256 hash.
 * check_package settles the id first, decodes the files one at a time under their normalized
 * paths, and flags the program file if the runtime names one, before package_hash runs over the
 * result. The hash covers normalized paths and decoded bytes, while package_text stores the
 * received paths and the base64 text unchanged. A manifest member of the wrong type reads as
 * missing, so the small readers report no failure of their own.
 */
#include "plugins/package.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

#include "codec/base64.h"
#include "plugins/identity.h"

namespace storloom::plugins {
namespace {

// The pointer leads into `object` itself, so it holds only while that value lives and stays
// unchanged. A value that is not an object counts as one without the key.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The runtime's command when it is a "process" runtime.
std::optional<std::string> process_command(const json::Value& manifest) {
  const json::Value* runtime = member(manifest, "runtime");
  if (runtime == nullptr || !runtime->is_object()) return std::nullopt;
  const json::Value* kind = member(*runtime, "kind");
  if (kind == nullptr || !kind->is_string() || kind->get_ref<const std::string&>() != "process") {
    return std::nullopt;
  }
  // A process runtime without a text command gives the empty text, not none, so check_package
  // still has classify_program judge it.
  return text_member(*runtime, "command");
}

}  // namespace

std::string canonical_json(const json::Value& value) {
  return json::value_to_string(value, json::ExponentPlus::kLeftOut);
}

// The length in front keeps neighbouring pieces apart: "ab" then "c" and "a" then "bc" join to the
// same bytes but feed different lengths.
void hash_piece(crypto::Sha256& digest, std::string_view bytes) {
  std::array<char, 8> length{};
  auto size = static_cast<std::uint64_t>(bytes.size());
  // Fills from the last byte back: a size of 258 leaves 2 in length[7] and 1 in length[6], with
  // zeros before them.
  for (int i = 7; i >= 0; --i) {
    length[static_cast<std::size_t>(i)] = static_cast<char>(size & 0xFF);
    size >>= 8;
  }
  digest.update(std::string_view(length.data(), length.size()));
  digest.update(bytes);
}

// The sort looks at paths alone and is not stable, so two equal paths could land in either order
// and change the hash. check_package refuses such a pair before it calls this.
std::expected<std::string, CommandError> package_hash(
    const json::Value& manifest, std::vector<std::pair<std::string, std::string>> files) {
  // std::string compares as unsigned bytes, a prefix first.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  crypto::Sha256 digest;
  hash_piece(digest, kPackageFormat);
  hash_piece(digest, canonical_json(manifest));
  for (const auto& [path, bytes] : files) {
    hash_piece(digest, path);
    hash_piece(digest, bytes);
  }
  auto finished = digest.finish();
  if (!finished) return std::unexpected(std::move(finished.error()));
  return crypto::to_hex(*finished);
}

std::string manifest_id(const json::Value& manifest) { return text_member(manifest, "id"); }

std::string display_name(const json::Value& manifest, std::string_view id) {
  const json::Value* name = member(manifest, "name");
  if (name != nullptr && name->is_string()) return name->get<std::string>();
  return std::string(id);
}

std::expected<CheckedPackage, CommandError> check_package(
    const json::Value& manifest, const std::map<std::string, std::string>& files) {
  CheckedPackage package;
  package.id = manifest_id(manifest);
  // A plugin's folder bears its id, so the secrets file's own name is refused even where it has
  // the form of an id.
  if (!is_plugin_id(package.id) || package.id == kSecretsFileName) {
    return std::unexpected(invalid_package_error(
        "This plugin\u2019s name for itself is not one StorLoom can keep.", "id"));
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& [received, text] : files) {
    auto normalized = normalize_plugin_path(received);
    if (!normalized) {
      return std::unexpected(invalid_package_error(
          "The package holds a file outside the plugin: " + received, received));
    }
    // The map's keys already differ, so a clash means two spellings that normalize to one path.
    // The set takes a copy, which leaves the string free to be moved into the package below.
    if (!seen.insert(*normalized).second) {
      return std::unexpected(
          invalid_package_error("The package holds the file " + *normalized + " twice.", received));
    }
    auto bytes = codec::base64_decode(text);
    if (!bytes) {
      return std::unexpected(
          invalid_package_error("The package\u2019s file " + received + " is damaged.", received));
    }
    package.files.push_back({received, std::move(*normalized), std::move(*bytes), false});
  }
  if (auto command = process_command(manifest)) {
    const std::string name = display_name(manifest, package.id);
    const ProgramKind program = classify_program(*command);
    if (program.kind == ProgramKind::kRefused) {
      return std::unexpected(invalid_package_error(
          name +
              "\u2019s program must be named alone, such as node, or be one of the plugin\u2019s "
              "own files. \u201c" +
              *command + "\u201d is neither, so StorLoom will not run it.",
          "runtime"));
    }
    if (program.kind == ProgramKind::kPath) {
      auto file = std::find_if(package.files.begin(), package.files.end(),
                               [&](const PackageFile& f) { return f.normalized == program.text; });
      if (file == package.files.end()) {
        return std::unexpected(
            invalid_package_error(name + "\u2019s program, \u201c" + *command +
                                      "\u201d, is not one of the plugin\u2019s files.",
                                  "runtime"));
      }
      file->program = true;
    }
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(package.files.size());
  // Copies the paths and bytes because the package keeps its own for the caller; the program flag
  // does not enter the hash.
  for (const PackageFile& file : package.files) pairs.emplace_back(file.normalized, file.bytes);
  auto hash = package_hash(manifest, std::move(pairs));
  if (!hash) return std::unexpected(std::move(hash.error()));
  package.hash = std::move(*hash);
  return package;
}

std::string package_text(const json::Value& manifest,
                         const std::map<std::string, std::string>& files) {
  json::Value package = json::Value::object();
  json::Value& stored = package["files"] = json::Value::object();
  for (const auto& [path, text] : files) stored[path] = text;
  package["format"] = std::string(kPackageFormat);
  package["manifest"] = manifest;
  return json::value_to_string(package);
}

}  // namespace storloom::plugins
