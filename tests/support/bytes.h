// Pieces of a byte buffer for tests: a prefix or a range copied out, and
// little-endian fields read straight out at an offset, for tests that look at
// one field of a file the library wrote. The caller knows the bytes are
// there; a parse of a whole file goes through zab::ByteReader instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zabtest {

// The first `length` bytes.
inline std::vector<uint8_t> FirstBytes(std::span<const uint8_t> bytes, size_t length) {
  std::span<const uint8_t> head = bytes.first(length);
  return {head.begin(), head.end()};
}

// The `length` bytes from `at` on.
inline std::vector<uint8_t> BytesAt(std::span<const uint8_t> bytes, size_t at, size_t length) {
  std::span<const uint8_t> part = bytes.subspan(at, length);
  return {part.begin(), part.end()};
}

inline uint16_t U16LEAt(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

inline uint32_t U32LEAt(std::span<const uint8_t> bytes, size_t at) {
  return uint32_t{U16LEAt(bytes, at)} | (uint32_t{U16LEAt(bytes, at + 2)} << 16);
}

}  // namespace zabtest
