/*
 * Walks Ogg pages by their headers and uses that list to find where audio starts and to build
 * chained files. Both uses rest on the same walk, so bytes after the first page that does not
 * parse are left out.
 */
#include "support/ogg_pages.h"

#include <string_view>

namespace storloom::testing {
namespace {

// The page checksum: CRC-32 of polynomial 0x04C11DB7, not reflected, over the page with its
// checksum field zeroed.
std::uint32_t ogg_crc(std::string_view page) {
  std::uint32_t crc = 0;
  for (unsigned char byte : page) {
    crc ^= static_cast<std::uint32_t>(byte) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? crc << 1 ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// Little-endian: 0x01020304 is stored as 04 03 02 01.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

}  // namespace

std::vector<OggPage> ogg_pages(const std::string& bytes) {
  std::vector<OggPage> pages;
  std::size_t at = 0;
  while (at + 27 <= bytes.size() && bytes.compare(at, 4, "OggS") == 0) {
    const auto segments = static_cast<unsigned char>(bytes[at + 26]);
    OggPage page{at, 27u + segments, 0};
    if (at + page.length > bytes.size()) break;
    // A lacing value of 255 means the packet goes on. Values 255 and 10 give a page of 27 + 2 +
    // 265 = 294 bytes on which one packet ends.
    for (std::size_t i = 0; i < segments; ++i) {
      const auto lacing = static_cast<unsigned char>(bytes[at + 27 + i]);
      page.length += lacing;
      if (lacing < 255) ++page.packets_ended;
    }
    if (at + page.length > bytes.size()) break;
    pages.push_back(page);
    at += page.length;
  }
  return pages;
}

std::uint64_t vorbis_audio_start(const std::string& bytes) {
  int packets = 0;
  for (const OggPage& page : ogg_pages(bytes)) {
    packets += page.packets_ended;
    // Zero is returned when fewer than three packets end.
    if (packets >= 3) return page.offset + page.length;
  }
  return 0;
}

std::string chained_ogg(const std::string& bytes, std::size_t links) {
  const std::vector<OggPage> pages = ogg_pages(bytes);
  std::string out;
  for (std::size_t link = 0; link < links; ++link) {
    for (const OggPage& page : pages) {
      std::string copy = bytes.substr(page.offset, page.length);
      put_u32(copy, 14, static_cast<std::uint32_t>(link + 1));
      // The checksum covers its own field as zero, so the field is cleared after the serial number
      // is set and before the sum is taken.
      put_u32(copy, 22, 0);
      put_u32(copy, 22, ogg_crc(copy));
      out += copy;
    }
  }
  return out;
}

}  // namespace storloom::testing
