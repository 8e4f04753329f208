// Both directions between module samples and pack entries: ConvertPackSample
// rebuilds a sample from entries by a transform at a volume; FindInPack finds
// the first entry a sample derives from; ComputeSignature gives the 30-byte
// signature every entry carries. Values are read as unsigned 8- or 16-bit
// little-endian integers, whatever signedness the module gives them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "format_limits.h"
#include "tune/tune_format.h"

namespace zab {

class SamplePack;
struct PackSample;

struct SampleBuffer {
  std::vector<uint8_t> data;
  uint16_t channels = 1;
  uint16_t bits = 8;
  uint8_t kind = 0;
  uint32_t fileSize = 0;
  uint32_t rate = 0;

  uint32_t length() const { return static_cast<uint32_t>(data.size()); }
};

// The largest value of a sample and the place of its last occurrence, in
// values from the start, as matching finds them for a mono sample.
struct KnownPeak {
  uint32_t value = 0;
  uint32_t last = 0;
};

// The index value that older callers compare with; FindInPack reports a miss
// through PackMatch::matched, so pack entry 16661 stays usable.
inline constexpr uint32_t kNoMatch = 16661;

// A mono sample matches an entry when its values are the entry's times 0, 1
// or 2. Volumes stop at 255, so a larger multiple could not be rebuilt.
inline constexpr uint32_t kMaxMatchQuotient = 2;

struct PackMatch {
  bool matched = false;
  uint32_t index = kNoMatch;
  SampleTransform transform = SampleTransform::Whole;
  uint32_t parameter = 0;
  uint8_t volume = 100;
  // The mono sample's peak, when the search had to find it, matched or not;
  // the writer's signature reuses it.
  std::optional<KnownPeak> samplePeak;
};

// 0 on success; 1 for an index not below the count, a bad transform, a
// Prefix or ReversedSuffix longer than the entry, or a Joined second entry
// that is missing or empty.
int32_t ConvertPackSample(const SamplePack& pack, uint32_t index, SampleTransform transform, uint32_t parameter,
                          uint8_t volume, SampleBuffer& result);

// The length ConvertPackSample gives for these arguments, from the entries'
// lengths alone, or none where it fails: for knowing a rebuilt module's
// length before any of its samples is rebuilt.
std::optional<uint64_t> ConvertedSampleLength(const SamplePack& pack, uint32_t index, SampleTransform transform,
                                              uint32_t parameter);

// The first entry, in index order, of the sample's channel count that it
// derives from; samples of 450 bytes or less never match.
PackMatch FindInPack(const SamplePack& pack, std::span<const uint8_t> sample, uint16_t channels, uint16_t bits);

// Tests one entry that holds its data in memory. Samples of other channel
// counts or value widths, and mono samples or entries with a trailing half
// value, never match.
std::optional<PackMatch> MatchPackSample(std::span<const uint8_t> sample, uint16_t channels, uint16_t bits,
                                         const PackSample& entry, uint32_t entryIndex);

// MatchPackSample with the entry's PCM given (wherever its pack keeps it)
// and the largest value of the entry and of the sample already known (the
// pack index keeps every entry's).
std::optional<PackMatch> MatchPackSampleKnownPeaks(std::span<const uint8_t> sample, uint16_t channels,
                                                   uint16_t bits, const PackSample& entry,
                                                   std::span<const uint8_t> entryData, uint32_t entryIndex,
                                                   uint32_t entryPeak, uint32_t samplePeak);

// The instructions a scan of values runs on: the widest this processor has
// (what matching and ComputeSignature use), or the portable ones, which any
// other processor runs. Both give the same results; tests hold them to that.
enum class WalkInstructions { Widest, Portable };

// The largest value of the data, read with the width that `bits` gives.
uint32_t PeakValue(std::span<const uint8_t> data, uint16_t bits,
                   WalkInstructions instructions = WalkInstructions::Widest);
// The same and the place of its last occurrence, in values; for data
// without a whole value, a peak of 0 at place 0.
KnownPeak PeakAndLastPlace(std::span<const uint8_t> data, uint16_t bits,
                           WalkInstructions instructions = WalkInstructions::Widest);

// The signature of a sample of `frames` frames. `peak`, when given, is the
// sample's KnownPeak, which spares a mono sample's contour part of its scan;
// the signature is the same with or without it.
std::array<uint8_t, kSignatureBytes> ComputeSignature(std::span<const uint8_t> data, uint16_t channels,
                                                      uint16_t bits, uint32_t frames,
                                                      const KnownPeak* peak = nullptr);

// The signature's walk on the instructions given (see WalkInstructions).
std::array<uint8_t, kSignatureBytes> ComputeSignatureUsing(WalkInstructions instructions,
                                                           std::span<const uint8_t> data, uint16_t channels,
                                                           uint16_t bits, uint32_t frames,
                                                           const KnownPeak* peak = nullptr);

}  // namespace zab
