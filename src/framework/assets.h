// The embedded front end: every file of the window's build output, Brotli-compressed and compiled
// into the executable by the asset-table generator, with the content-security hashes of its
// scripts. Nothing here reads the disk.
//
// An AssetTable is static data; an AssetSource only reads it, so both are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace storloom::framework {

struct AssetEntry {
  std::string_view path;  // "/index.html", "/assets/index-DwIZLyyS.js"
  std::string_view content_type;
  const unsigned char* data;  // Brotli stream
  std::size_t size;
};

struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::uint64_t key;
  std::span<const AssetEntry> slots;             // one entry per slot, placed by asset_hash
  std::span<const std::uint32_t> displacements;  // (d1, d2) per bucket
  // "'sha256-<Base64>'" of every script file, and of each page's inline scripts.
  std::span<const std::string_view> global_hashes;
  std::span<const PageScriptHashes> pages;  // sorted by page
};

class AssetSource {
 public:
  explicit AssetSource(const AssetTable& table) : table_(&table) {}

  // The entry stored under exactly this path.
  const AssetEntry* find(std::string_view path) const;

  struct File {
    std::string path;  // the entry that answered, after the fallbacks
    std::string_view content_type;
    std::string bytes;  // uncompressed
  };
  // The file for a request path, with the single-page fallbacks: the path, the path with ".html"
  // added, the path's own "index.html", then "/index.html". Empty when none of them is stored
  // or the stored bytes do not decompress.
  std::optional<File> serve(std::string_view path) const;

  std::span<const std::string_view> global_hashes() const { return table_->global_hashes; }
  std::span<const std::string_view> page_hashes(std::string_view page) const;
  std::vector<std::string_view> paths() const;

  static std::optional<std::string> decompress(const AssetEntry& entry);

 private:
  const AssetTable* table_;
};

}  // namespace storloom::framework
