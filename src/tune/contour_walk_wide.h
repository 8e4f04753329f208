// The contour walk of a signature in AVX-512, for processors that have it:
// 64 bytes of values at a time, their change bytes looked up or worked out
// in vector instructions too. The terms are those of the portable walk in
// sample_match.cpp, which stays for every other processor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zab::wide {

// True when this processor (and the system) runs the AVX-512 walk.
bool Usable();

// The largest and the smallest of `count` values of 8 or 16 bits,
// little-endian.
uint32_t Largest8(const uint8_t* at, size_t count);
uint32_t Largest16(const uint8_t* at, size_t count);
uint32_t Smallest8(const uint8_t* at, size_t count);
uint32_t Smallest16(const uint8_t* at, size_t count);

// The place of the last of `count` values that equals `value` (count when
// none does).
size_t LastPlace8(const uint8_t* at, size_t count, uint32_t value);
size_t LastPlace16(const uint8_t* at, size_t count, uint32_t value);

// The XOR of the terms of `count` values `stride` bytes apart from `at` on,
// as the portable walk gives them: 0x24 for a value equal to `high` or
// `low`, else the change byte of its distance from `prev`, the last value
// before it that was neither; `prev` is left at the last such value.
// 8-bit values, 1 or 2 bytes apart; `table` holds the byte of each change.
uint8_t Terms8(const uint8_t* at, uint64_t count, uint64_t stride, uint32_t high, uint32_t low,
               const uint8_t* table, uint32_t& prev);
// 16-bit values, 2 or 4 bytes apart; the change byte is the low byte of
// trunc(change / high × 100), computed in double precision (0 when high is 0).
uint8_t Terms16(const uint8_t* at, uint64_t count, uint64_t stride, uint32_t high, uint32_t low, uint32_t& prev);

}  // namespace zab::wide
