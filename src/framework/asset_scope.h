// The files the window may load through "asset://localhost/<absolute path>": none at start; the
// core allows each one at run time when it hands its address to the window.
//
// Thread-safe: commands allow files from pool threads while the scheme handler asks on the main
// thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fs/regular_file.h"

namespace storloom::framework {

class AssetScope {
 public:
  // Allows one file, by its path with every symbolic link resolved. False when it does not exist.
  bool allow(const std::filesystem::path& file);
  void forbid(const std::filesystem::path& file);

  // The file an "asset://localhost/..." address names when it is allowed: the address's path,
  // percent-decoded, resolved the same way and found among the allowed files.
  std::optional<std::filesystem::path> resolve(std::string_view address) const;

  // The allowed file at `path` (absolute, as percent_decode answers it), opened read-only with no
  // link followed on the way or at the end, so what is read is the file the scope allowed at
  // this moment. None when the path is not allowed, names "." or "..", or does not open so.
  std::optional<fs::RegularFile> open_allowed(std::string_view path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> allowed_;
};

// "asset://localhost/" + the absolute path with every byte other than ASCII letters, digits,
// "-", ".", "/", "_" and "~" written as "%XX" (bytes that are not UTF-8 first become U+FFFD).
std::string asset_address(const std::filesystem::path& file);

// `text` with every "%XX" turned into its byte; none for a malformed escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

// The percent-decoded path of an "asset://localhost/..." address; none for another host, a
// malformed escape, an encoded NUL or a relative path.
std::optional<std::string> asset_address_path(std::string_view address);

}  // namespace storloom::framework
