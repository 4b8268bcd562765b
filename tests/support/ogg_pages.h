// Ogg files taken apart and put together again by the tests: the pages of a file, where a
// Vorbis stream's audio begins, and chained files made of copies of one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace storloom::testing {

// One Ogg page: its offset and length in the file, and how many packets end on it.
struct OggPage {
  std::size_t offset = 0;
  std::size_t length = 0;
  int packets_ended = 0;
};

// The pages of `bytes` from the start, up to the first that does not parse.
std::vector<OggPage> ogg_pages(const std::string& bytes);

// Where a Vorbis stream's audio begins: after the page on which its third (setup) header ends.
std::uint64_t vorbis_audio_start(const std::string& bytes);

// `links` copies of the one-stream Ogg `bytes`, each with a serial number of its own and its
// pages' checksums made again: a chained file, as a recorder that starts a new stream at every
// pause writes one.
std::string chained_ogg(const std::string& bytes, std::size_t links);

}  // namespace storloom::testing
