// A plugin package as the window hands it to the install: its checks in their order, the stored
// package file, and the package hash that ties a user's consent to exactly these bytes.
// Pure; any thread.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/sha256.h"
#include "error/command_error.h"
#include "json/json.h"

namespace storloom::plugins {

inline constexpr std::string_view kPackageFormat = "storloom-plugin-package/1";

// The compact text with keys in byte order, integers as read, and doubles in shortest form
// whose positive exponents carry no "+".
std::string canonical_json(const json::Value& value);

// Feeds one piece: its length as 8 bytes, most significant first, then its bytes.
void hash_piece(crypto::Sha256& digest, std::string_view bytes);

// 64 lowercase hexadecimal digits over the format tag, the manifest's canonical text and each
// (path, bytes) pair in byte order of the paths. The pairs are sorted here; paths are unique.
std::expected<std::string, CommandError> package_hash(
    const json::Value& manifest, std::vector<std::pair<std::string, std::string>> files);

// The manifest's "id" when it is a text, else the empty text.
std::string manifest_id(const json::Value& manifest);
// The manifest's "name" when it is a text, else the plugin's id.
std::string display_name(const json::Value& manifest, std::string_view id);

// One decoded file of a package that passed the checks.
struct PackageFile {
  std::string received;    // the path as the window sent it
  std::string normalized;  // by the path rule
  std::string bytes;
  bool program = false;  // the "process" runtime's own program file (mode 0755)
};

struct CheckedPackage {
  std::string id;
  std::vector<PackageFile> files;  // in byte order of the received paths
  std::string hash;
};

// The install's checks in their order (id, each file, the program), then the hash. The first
// failure is the answer; nothing is touched.
std::expected<CheckedPackage, CommandError> check_package(
    const json::Value& manifest, const std::map<std::string, std::string>& files);

// package.json: {"files", "format", "manifest"} in compact form, keys in byte order.
std::string package_text(const json::Value& manifest,
                         const std::map<std::string, std::string>& files);

}  // namespace storloom::plugins
