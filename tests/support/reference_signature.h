// The signature computed value by value exactly as the contour walk is
// described, one double division per value: what the library's faster
// ComputeSignature must give byte for byte. And the peak it may be handed.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "format_limits.h"
#include "tune/sample_match.h"

namespace zabtest {

std::array<uint8_t, zab::kSignatureBytes> ReferenceSignature(std::span<const uint8_t> data, uint16_t channels,
                                                             uint16_t bits, uint32_t frames);

// The largest value of the data and the number of its last place, values
// read as matching reads them (unsigned, 16-bit ones little-endian).
zab::KnownPeak ReferencePeak(std::span<const uint8_t> data, uint16_t bits);

}  // namespace zabtest
