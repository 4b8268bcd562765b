/*
 * Answers requests from the compiled-in asset table. serve() turns a request path into candidates,
 * find() looks each one up with a single hash, and decompress() unpacks the first hit. The table
 * is borrowed by pointer, so it must outlive the source and the views and spans handed out.
 */
#include "framework/assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "framework/asset_hash.h"

namespace storloom::framework {

const AssetEntry* AssetSource::find(std::string_view path) const {
  const std::size_t n = table_->slots.size();
  const std::size_t buckets = table_->displacements.size() / 2;
  // Both counts are divisors below, so an empty table has to answer here.
  if (n == 0 || buckets == 0) return nullptr;
  asset_hash::Hashes h = asset_hash::hash(path, table_->key);
  std::size_t bucket = h.bucket % buckets;
  std::size_t slot = asset_hash::slot(h, table_->displacements[2 * bucket],
                                      table_->displacements[2 * bucket + 1], n);
  const AssetEntry& entry = table_->slots[slot];
  // A path that is not stored still hashes to some slot, so only this comparison tells a hit from
  // a miss.
  return entry.path == path ? &entry : nullptr;
}

std::optional<std::string> AssetSource::decompress(const AssetEntry& entry) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::size_t available_in = entry.size;
  const std::uint8_t* next_in = entry.data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each round drains up to 16384 bytes. A truncated stream ends the loop with a request for more
  // input, which counts as failure below, so partial output is never returned.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buffer[16384];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<AssetSource::File> AssetSource::serve(std::string_view path) const {
  std::string base(path.empty() ? "/" : path);
  if (base.front() != '/') base.insert(base.begin(), '/');
  std::vector<std::string> candidates{
      base, base + ".html", base.back() == '/' ? base + "index.html" : base + "/index.html",
      "/index.html"};
  // "/settings" tries "/settings", "/settings.html", "/settings/index.html", then "/index.html".
  // The first stored candidate decides: if its bytes do not decompress, later ones are not tried.
  for (const std::string& candidate : candidates) {
    const AssetEntry* entry = find(candidate);
    if (entry == nullptr) continue;
    auto bytes = decompress(*entry);
    if (!bytes) return std::nullopt;
    return File{candidate, entry->content_type, std::move(*bytes)};
  }
  return std::nullopt;
}

std::span<const std::string_view> AssetSource::page_hashes(std::string_view page) const {
  // The binary search relies on the pages being sorted by plain string comparison.
  auto it = std::lower_bound(
      table_->pages.begin(), table_->pages.end(), page,
      [](const PageScriptHashes& p, std::string_view key) { return p.page < key; });
  if (it == table_->pages.end() || it->page != page) return {};
  return it->hashes;
}

std::vector<std::string_view> AssetSource::paths() const {
  std::vector<std::string_view> out;
  for (const AssetEntry& entry : table_->slots) out.push_back(entry.path);
  // Slots lie in hash order, so the list is sorted for a stable result.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace storloom::framework
