// ComputeSignature against the value-by-value walk on random samples of
// every shape: any width and channel count, runs of extremes, frame counts
// that do and do not agree with the data, peaks that divide the changes exactly, and the peak
// that matching hands over; and the exact bytes of the byte form and of the
// contour for hand-made samples.
#include <gtest/gtest.h>

#include <random>

#include "support/module_builders.h"
#include "support/reference_signature.h"
#include "tune/sample_match.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The widest walk is the portable one on a processor without AVX-512.
constexpr zab::WalkInstructions kEveryWalk[] = {zab::WalkInstructions::Widest, zab::WalkInstructions::Portable};

// Values drawn from a few levels, so that many equal the peaks and many
// changes are exact multiples of the peak / 100.
Bytes FewLevels(std::mt19937& random, size_t bytes) {
  static const uint8_t kLevels[] = {0, 1, 25, 50, 75, 100, 128, 200, 255};
  Bytes data(bytes);
  for (auto& b : data) b = kLevels[random() % std::size(kLevels)];
  return data;
}

// The few levels in runs of up to 40 bytes, as silence and clipping come:
// long stretches of nothing but extremes.
Bytes Runs(std::mt19937& random, size_t bytes) {
  static const uint8_t kLevels[] = {0, 0, 255, 255, 1, 128, 254};
  Bytes data;
  while (data.size() < bytes) {
    const uint8_t level = kLevels[random() % std::size(kLevels)];
    data.insert(data.end(), std::min<size_t>(1 + random() % 40, bytes - data.size()), level);
  }
  return data;
}

Bytes Noise(std::mt19937& random, size_t bytes) {
  Bytes data(bytes);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  return data;
}

TEST(ComputeSignature, MatchesTheValueByValueWalkOnRandomSamples) {
  std::mt19937 random(20261221);
  const uint16_t kBits[] = {8, 16, 0, 12};
  for (int round = 0; round < 4000; ++round) {
    const uint16_t bits = kBits[random() % std::size(kBits)];
    const uint16_t channels = static_cast<uint16_t>(random() % 4);
    // Short, middling, and long enough for the walks that keep what they met.
    const auto size = random() % 8;
    const size_t bytes = size < 3 ? random() % 200 : size < 7 ? random() % 20000 : 20000 + random() % 60000;
    const auto shape = random() % 3;
    Bytes data = shape == 0 ? FewLevels(random, bytes) : shape == 1 ? Runs(random, bytes) : Noise(random, bytes);
    const uint32_t frameBytes = (bits == 16 ? 2u : 1u) * (channels == 2 ? 2u : 1u);
    uint32_t frames = static_cast<uint32_t>(bytes / frameBytes);
    // Frame counts that overstate or understate the data, as damaged headers do.
    if (random() % 4 == 0) frames = static_cast<uint32_t>(random() % (2 * bytes + 64));
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << bytes << " bytes, bits " << bits << ", channels "
                                    << channels << ", frames " << frames);
    const auto expected = zabtest::ReferenceSignature(data, channels, bits, frames);
    const zab::KnownPeak peak = zabtest::ReferencePeak(data, bits);
    for (zab::WalkInstructions instructions : kEveryWalk) {
      SCOPED_TRACE(instructions == zab::WalkInstructions::Widest ? "widest" : "portable");
      ASSERT_EQ(zab::ComputeSignatureUsing(instructions, data, channels, bits, frames), expected);
      ASSERT_EQ(zab::ComputeSignatureUsing(instructions, data, channels, bits, frames, &peak), expected);
    }
  }
}

// The peak that matching and the walk take, and the place of its last
// occurrence, for every length around the vector widths: the values past the
// last whole vector count too.
// Each length is also read from odd places in a buffer, so that no load is
// aligned, and on the portable instructions as well as the widest.
TEST(PeakValue, IsTheLargestValueOfEveryLength) {
  std::mt19937 random(20261222);
  for (uint16_t bits : {uint16_t{8}, uint16_t{16}}) {
    for (size_t bytes = 0; bytes < 300; ++bytes) {
      Bytes data = bytes % 3 == 0 ? FewLevels(random, bytes) : Noise(random, bytes);
      // The largest value at the very end, where only the last load reaches.
      if (bytes >= 2 && bytes % 5 == 0) data[bits == 8 ? bytes - 1 : (bytes & ~size_t{1}) - 1] = 0xFF;
      const zab::KnownPeak expected = zabtest::ReferencePeak(data, bits);
      for (size_t offset : {size_t{0}, size_t{1}, size_t{3}, size_t{63}}) {
        Bytes placed(offset, 0xFF);
        placed.insert(placed.end(), data.begin(), data.end());
        const std::span<const uint8_t> at = std::span<const uint8_t>(placed).subspan(offset);
        for (zab::WalkInstructions instructions : kEveryWalk) {
          SCOPED_TRACE(testing::Message() << bytes << " bytes of " << bits << " bits at " << offset << ", "
                                          << (instructions == zab::WalkInstructions::Widest ? "widest" : "portable"));
          ASSERT_EQ(zab::PeakValue(at, bits, instructions), expected.value);
          const zab::KnownPeak found = zab::PeakAndLastPlace(at, bits, instructions);
          ASSERT_EQ(found.value, expected.value);
          ASSERT_EQ(found.last, expected.last);
        }
      }
    }
  }
}

TEST(ComputeSignature, SixteenBitChangesThatAreExactMultiplesOfThePeak) {
  // Peak 65500 and changes of 655 and 6550: 100 × change / peak is an integer
  // whose double form may fall just below it.
  Bytes data;
  for (int i = 0; i < 4000; ++i) {
    uint32_t v = (i % 7 == 0) ? 65500 : static_cast<uint32_t>((i % 13) * 655 + (i % 3) * 6550);
    data.push_back(static_cast<uint8_t>(v));
    data.push_back(static_cast<uint8_t>(v >> 8));
  }
  const zab::KnownPeak peak = zabtest::ReferencePeak(data, 16);
  for (zab::WalkInstructions instructions : kEveryWalk)
    for (uint32_t frames : {2000u, 1999u, 100u, 64u, 31u})
      EXPECT_EQ(zab::ComputeSignatureUsing(instructions, data, 1, 16, frames, &peak),
                zabtest::ReferenceSignature(data, 1, 16, frames));
}

// ---- Exact bytes ----

using zab::ComputeSignature;
using zab::kSignatureBytes;
using zabtest::NoiseBytes;

TEST(ComputeSignature, ByteFormForShortSamples) {
  std::array<uint8_t, kSignatureBytes> expected{};
  expected[0] = 0xFF;
  expected[1] = 0xFE;
  expected[2] = 0x01;
  expected[3] = 0x00;
  EXPECT_EQ(ComputeSignature(Bytes{0x00, 0x01, 0xFE, 0xFF}, 1, 8, 4), expected);
  // 30 frames or fewer, or bits 0, take the byte form at any length.
  const Bytes long40 = NoiseBytes(40, 17);
  std::array<uint8_t, kSignatureBytes> inverted{};
  for (size_t k = 0; k < kSignatureBytes; ++k) inverted[k] = static_cast<uint8_t>(~long40[k]);
  EXPECT_EQ(ComputeSignature(long40, 1, 8, 30), inverted);
  EXPECT_EQ(ComputeSignature(long40, 1, 0, 40), inverted);
  EXPECT_EQ(ComputeSignature({}, 1, 8, 0), (std::array<uint8_t, kSignatureBytes>{}));
}

TEST(ComputeSignature, ContourOfEveryValue) {
  // 31 frames: the walk covers all of them, one value a slot.
  Bytes data(31, 10);
  data[1] = 20;
  data[2] = 200;  // the peak
  data[3] = 5;    // the low
  std::array<uint8_t, kSignatureBytes> expected;
  expected.fill(0xFF);
  expected[1] = 0xFF ^ 5;     // |20 - 10| / 200 = 5 %
  expected[2] = 0xFF ^ 0x24;  // peak
  expected[3] = 0xFF ^ 0x24;  // low
  expected[4] = 0xFF ^ 5;     // back from 20 (the peak and low left prev alone)
  EXPECT_EQ(ComputeSignature(data, 1, 8, 31), expected);
}

TEST(ComputeSignature, ContourOfTheLastHalf) {
  // 180 frames: the walk covers the last 90, slot 0 alone, then two values a
  // slot. A flat sample is all peak: every value gives 0x24.
  const Bytes flat(180, 7);
  std::array<uint8_t, kSignatureBytes> expected;
  expected.fill(0xFF);
  expected[0] = 0xFF ^ 0x24;
  EXPECT_EQ(ComputeSignature(flat, 1, 8, 180), expected);
  // Data that ends after 40 values of the walk: slot 20 was open and is 0.
  const Bytes cut(130, 7);
  std::array<uint8_t, kSignatureBytes> partial{};
  partial[0] = 0xFF ^ 0x24;
  for (size_t k = 1; k < 20; ++k) partial[k] = 0xFF;
  EXPECT_EQ(ComputeSignature(cut, 1, 8, 180), partial);
}

TEST(ComputeSignature, StaysInsideTheData) {
  // Frame counts larger than the data, odd channel counts and 16-bit values
  // all keep to the bytes given (the sanitizer builds check the reads).
  const Bytes data = NoiseBytes(101, 18);
  const uint16_t channelCounts[] = {0, 1, 2, 3, 7};
  const uint16_t bitWidths[] = {8, 16, 12};
  for (uint16_t channels : channelCounts)
    for (uint16_t bits : bitWidths)
      for (uint32_t frames : {31u, 50u, 101u, 1000u, 0xFFFFFFFFu}) ComputeSignature(data, channels, bits, frames);
  // A flat 16-bit stereo sample gives the same contour as a flat mono one.
  EXPECT_EQ(ComputeSignature(Bytes(720, 3), 2, 16, 180), ComputeSignature(Bytes(180, 3), 1, 8, 180));
}

}  // namespace
