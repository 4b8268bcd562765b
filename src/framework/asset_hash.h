// The hash of the embedded front end's lookup table, shared by the build-time generator and the
// run-time lookup so that both place a path in the same slot.
//
// Scheme: hash the path with the table's 64-bit key; the high half picks a bucket, whose
// displacement pair (d1, d2) turns the low halves into the one slot the path can occupy:
// slot = (f2 + d1 * f1 + d2) mod n. The generator searches the pairs; a lookup costs one hash
// and one comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace storloom::framework::asset_hash {

struct Hashes {
  std::uint64_t bucket;
  std::uint32_t f1;
  std::uint32_t f2;
};

constexpr std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

constexpr Hashes hash(std::string_view path, std::uint64_t key) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ key;
  for (char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  std::uint64_t a = mix(h);
  std::uint64_t b = mix(a ^ key);
  return {a >> 32, static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(b >> 32)};
}

constexpr std::size_t slot(const Hashes& h, std::uint32_t d1, std::uint32_t d2, std::size_t n) {
  return static_cast<std::size_t>(
      (static_cast<std::uint64_t>(h.f2) + static_cast<std::uint64_t>(d1) * h.f1 + d2) % n);
}

}  // namespace storloom::framework::asset_hash
