// Ogg page checksums for the fuzzers' custom mutators. Every Ogg page carries
// a CRC-32 of itself; a byte changed anywhere in a page makes libogg drop the
// page, so a plain mutator never gets past the first one. RepairOggPages finds
// every complete page in a buffer and writes its correct checksum back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zabfuzz {

// Ogg's CRC: polynomial 0x04C11DB7, not reflected, initial value 0.
inline const std::array<uint32_t, 256>& OggCrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  return table;
}

inline uint32_t OggCrc(const uint8_t* data, size_t size) {
  const auto& table = OggCrcTable();
  uint32_t crc = 0;
  for (size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

// The page header: "OggS", version, flags, granule (8), serial (4),
// sequence (4), checksum (4) at offset 22, segment count at 26, the lacing
// values, then the body.
inline constexpr size_t kOggHeaderBytes = 27;
inline constexpr size_t kOggCrcOffset = 22;

// The length of the page at `at`, or 0 when no complete page starts there.
inline size_t OggPageLength(const uint8_t* data, size_t size, size_t at) {
  if (at > size || size - at < kOggHeaderBytes) return 0;
  const uint8_t* p = data + at;
  if (std::memcmp(p, "OggS", 4) != 0) return 0;
  size_t segments = p[26];
  if (size - at < kOggHeaderBytes + segments) return 0;
  size_t body = 0;
  for (size_t i = 0; i < segments; ++i) body += p[kOggHeaderBytes + i];
  size_t length = kOggHeaderBytes + segments + body;
  return length <= size - at ? length : 0;
}

// Rewrites the checksum of every complete page; returns how many it fixed.
inline size_t RepairOggPages(uint8_t* data, size_t size) {
  size_t repaired = 0;
  for (size_t at = 0; at + 4 <= size; ++at) {
    size_t length = OggPageLength(data, size, at);
    if (length == 0) continue;
    std::memset(data + at + kOggCrcOffset, 0, 4);
    uint32_t crc = OggCrc(data + at, length);
    for (size_t k = 0; k < 4; ++k) data[at + kOggCrcOffset + k] = static_cast<uint8_t>(crc >> (8 * k));
    ++repaired;
    at += length - 1;
  }
  return repaired;
}

}  // namespace zabfuzz
