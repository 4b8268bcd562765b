/*
 * Keeps the set of files the window may read and answers asset requests from it. Paths enter the
 * set in canonical form, so lookups must match that form: resolve() canonicalises the decoded
 * address, while open_allowed() only tidies the spelling and leaves links to the open itself. The
 * mutex guards just the set; file system work runs outside it.
 */
#include "framework/asset_scope.h"

#include "fs/beneath.h"
#include "text/utf8.h"

namespace storloom::framework {
namespace {

constexpr std::string_view kPrefix = "asset://localhost/";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path that does not exist fails in canonical(), and folders or devices are turned away after
// it, so only regular files enter the set. The error_code overloads turn a missing file into an
// empty answer instead of an exception.
std::optional<std::filesystem::path> resolved_file(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  if (error || !std::filesystem::is_regular_file(resolved, error)) return std::nullopt;
  return resolved;
}

}  // namespace

std::string asset_address(const std::filesystem::path& file) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string address(kPrefix);
  for (char c : text::utf8_lossy(file.native())) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '/' || c == '_' || c == '~') {
      address += c;
    } else {
      // Two uppercase hex digits per byte: a space (0x20) becomes "%20".
      address += '%';
      address += kHex[byte >> 4];
      address += kHex[byte & 0x0F];
    }
  }
  return address;
}

std::optional<std::string> percent_decode(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out += encoded[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it; "%41"
    // passes and gives 4 * 16 + 1 = 65, "A".
    if (i + 2 >= encoded.size()) return std::nullopt;
    int high = hex_value(encoded[i + 1]);
    int low = hex_value(encoded[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    char c = static_cast<char>(high * 16 + low);
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

std::optional<std::string> asset_address_path(std::string_view address) {
  if (!address.starts_with(kPrefix)) return std::nullopt;
  // Starting one byte early keeps the prefix's last slash, so the rest is an absolute path.
  std::string_view encoded = address.substr(kPrefix.size() - 1);
  // Cut before decoding, so an escaped "%3F" or "%23" stays part of the file name.
  auto out = percent_decode(encoded.substr(0, encoded.find_first_of("?#")));
  if (!out || out->empty() || out->front() != '/') return std::nullopt;
  return out;
}

bool AssetScope::allow(const std::filesystem::path& file) {
  auto resolved = resolved_file(file);
  if (!resolved) return false;
  std::lock_guard lock(mutex_);
  allowed_.insert(*resolved);
  return true;
}

void AssetScope::forbid(const std::filesystem::path& file) {
  auto resolved = resolved_file(file);
  std::lock_guard lock(mutex_);
  if (resolved) allowed_.erase(*resolved);
  // A deleted file no longer resolves; erasing the path as given still removes its entry when the
  // caller passes the stored spelling.
  allowed_.erase(file);
}

std::optional<std::filesystem::path> AssetScope::resolve(std::string_view address) const {
  auto path = asset_address_path(address);
  if (!path) return std::nullopt;
  auto resolved = resolved_file(*path);
  if (!resolved) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!allowed_.contains(*resolved)) return std::nullopt;
  return resolved;
}

std::optional<fs::RegularFile> AssetScope::open_allowed(std::string_view path) const {
  if (!path.starts_with('/')) return std::nullopt;
  // Spelled as the scope keeps it: one slash between names, none doubled, no "." or "..".
  std::filesystem::path relative;
  std::filesystem::path spelled("/");
  std::size_t start = 1;
  // "//music//a.ogg/" leaves "music/a.ogg" in `relative`, which the set must hold as
  // "/music/a.ogg".
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view name = path.substr(start, slash - start);
    start = slash + 1;
    if (name.empty()) continue;
    if (name == "." || name == "..") return std::nullopt;
    relative /= std::string(name);
  }
  if (relative.empty()) return std::nullopt;
  spelled /= relative;
  {
    std::lock_guard lock(mutex_);
    if (!allowed_.contains(spelled)) return std::nullopt;
  }
  auto root = fs::open_root_folder("/");
  if (!root) return std::nullopt;
  auto file = fs::open_regular_beneath(root->get(), relative);
  if (!file) return std::nullopt;
  return std::move(*file);
}

}  // namespace storloom::framework
