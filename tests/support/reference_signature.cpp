// The plain contour walk, kept as the measure of the library's own.
#include "support/reference_signature.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "stream/byte_reader.h"

namespace zabtest {

using zab::FitsIn;
using zab::kSignatureBytes;

std::array<uint8_t, kSignatureBytes> ReferenceSignature(std::span<const uint8_t> data, uint16_t channels,
                                                        uint16_t bits, uint32_t frames) {
  // The walk closes its slots one after the other and zeroes the one open
  // when it stops, which may be the byte after the 30.
  std::array<uint8_t, kSignatureBytes + 1> work{};
  std::array<uint8_t, kSignatureBytes> signature{};

  if (frames <= kSignatureBytes || bits == 0) {
    for (size_t k = 0; k < std::min(data.size(), kSignatureBytes); ++k) signature[k] = static_cast<uint8_t>(~data[k]);
    return signature;
  }

  uint64_t w = frames / 2;
  if (w < 32) w = frames;
  const uint64_t g = w / kSignatureBytes - 1;
  const uint32_t width = bits == 16 ? 2 : 1;
  const uint64_t stride = channels == 2 ? uint64_t{width} * 2 : width;
  const uint64_t top = width == 2 ? 0xFFFF : 0xFF;
  auto valueAt = [&](uint64_t byte) -> std::optional<uint32_t> {
    if (!FitsIn(data.size(), byte, width)) return std::nullopt;
    const uint8_t* p = data.data() + byte;
    return width == 1 ? p[0] : static_cast<uint32_t>(p[0] | (p[1] << 8));
  };

  // Peaks over value numbers frames - w, frames - w + channels, ... counted
  // in values from the start, which for stereo are not the walk's positions.
  uint32_t high = 0;
  uint32_t low = static_cast<uint32_t>(top);
  const uint64_t step = channels == 0 ? 1 : channels;
  for (uint64_t k = frames - w; k < frames; k += step) {
    std::optional<uint32_t> v = valueAt(k * width);
    if (!v) break;
    high = std::max(high, *v);
    low = std::min(low, *v);
  }

  uint32_t prev = valueAt(0).value_or(0);
  size_t slot = 0;
  uint64_t inSlot = 0;
  const uint64_t perSlot = g == 0 ? 1 : g;
  work[0] = 0xFF;
  for (uint64_t byte = (frames - w) * stride; slot < kSignatureBytes; byte += stride) {
    std::optional<uint32_t> v = valueAt(byte);
    if (!v) break;
    uint8_t d = 0x24;
    if (*v != high && *v != low) {
      double change = std::trunc(std::fabs(static_cast<double>(*v) - prev) / high * 100.0);
      // A change measured against a peak of 0 has no size; like an x86
      // conversion of an out-of-range value its low byte is 0.
      d = std::isfinite(change) ? static_cast<uint8_t>(static_cast<int64_t>(change)) : 0;
      prev = *v;
    }
    work[slot] ^= d;
    ++inSlot;
    if (slot == 0 || inSlot >= perSlot) {
      ++slot;
      inSlot = 0;
      work[slot] = 0xFF;
    }
  }
  work[slot] = 0;
  std::copy_n(work.begin(), kSignatureBytes, signature.begin());
  return signature;
}

zab::KnownPeak ReferencePeak(std::span<const uint8_t> data, uint16_t bits) {
  const size_t width = bits == 8 ? 1 : 2;
  zab::KnownPeak peak;
  for (size_t k = 0; k + width <= data.size(); k += width) {
    uint32_t v = width == 1 ? data[k] : static_cast<uint32_t>(data[k] | (data[k + 1] << 8));
    if (v >= peak.value) peak = {v, static_cast<uint32_t>(k / width)};
  }
  return peak;
}

}  // namespace zabtest
