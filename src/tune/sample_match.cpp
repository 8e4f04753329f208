// Sample transforms, matching and signatures.
#include "tune/sample_match.h"

#include "pack/sample_pack.h"

namespace zab {

int32_t ConvertPackSample(const SamplePack&, uint32_t, SampleTransform, uint32_t, uint8_t, SampleBuffer&) { return 1; }

PackMatch FindInPack(const SamplePack&, std::span<const uint8_t>, uint16_t, uint16_t) { return {}; }

std::optional<PackMatch> MatchPackSample(std::span<const uint8_t>, uint16_t, uint16_t, const PackSample&, uint32_t) {
  return std::nullopt;
}

std::array<uint8_t, kSignatureBytes> ComputeSignature(std::span<const uint8_t>, uint16_t, uint16_t, uint32_t) {
  return {};
}

}  // namespace zab
