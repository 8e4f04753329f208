// The sum a password gives, from which a pack's key is taken
// (SamplePack::KeyFromSum): the one computation both libraries and the pack
// writer use, so that a password means the same key on every path.
#pragma once

#include <cstdint>
#include <string_view>

namespace zab {

// The bytes of `password` up to its first NUL, each capital ASCII letter
// taken as its small letter and every byte as a signed 8-bit value (so 0x80
// to 0xFF lower the total), added up modulo 2^32 and read as a signed 32-bit
// number. For every text whose sum fits 32 bits that is the plain signed
// sum; longer texts wrap instead of overflowing, whatever their length.
int32_t PasswordSum(std::string_view password);

}  // namespace zab
