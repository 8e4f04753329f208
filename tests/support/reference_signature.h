// The signature computed value by value exactly as the contour walk is
// described, one double division per value: what the library's faster
// ComputeSignature must give byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "format_limits.h"

namespace zabtest {

std::array<uint8_t, zab::kSignatureBytes> ReferenceSignature(std::span<const uint8_t> data, uint16_t channels,
                                                             uint16_t bits, uint32_t frames);

}  // namespace zabtest
