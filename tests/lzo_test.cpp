// LzoBlock: compression, bounded expansion, and the failures that must leave
// the caller's result alone.
#include <gtest/gtest.h>

#include <random>

#include "lzo/lzo_block.h"
#include "support/pack_fixtures.h"

ZABTEST_RECORD_ALLOCATIONS()

namespace {

using zab::LzoBlock;

std::vector<uint8_t> Compress(const std::vector<uint8_t>& block) {
  std::vector<uint8_t> out;
  uint32_t length = 0;
  EXPECT_EQ(LzoBlock(block.data(), static_cast<uint32_t>(block.size()), 0, &out, &length, true), zab::kLzoOk);
  EXPECT_EQ(length, out.size());
  return out;
}

std::vector<uint8_t> Noise(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

TEST(LzoBlock, EmptyBlockIsTheEndMarker) {
  EXPECT_EQ(Compress({}), (std::vector<uint8_t>{0x11, 0x00, 0x00}));
  std::vector<uint8_t> out{1};
  uint32_t length = 9;
  const uint8_t marker[] = {0x11, 0, 0};
  EXPECT_EQ(LzoBlock(marker, 3, 0, &out, &length, false), zab::kLzoOk);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(length, 0u);
}

TEST(LzoBlock, RoundTrips) {
  std::vector<std::vector<uint8_t>> blocks = {
      {42}, zabtest::MakeRampBytes(1000), Noise(70000, 1), std::vector<uint8_t>(300000, 0),
      zabtest::MakeSinePcm(20000, 16, 2)};
  for (const auto& block : blocks) {
    SCOPED_TRACE(block.size());
    auto packed = Compress(block);
    std::vector<uint8_t> back;
    uint32_t length = 0;
    ASSERT_EQ(LzoBlock(packed.data(), static_cast<uint32_t>(packed.size()), static_cast<uint32_t>(block.size()),
                       &back, &length, false),
              zab::kLzoOk);
    EXPECT_EQ(back, block);
    EXPECT_EQ(length, block.size());
    // More room than needed still gives the decoded length.
    ASSERT_EQ(LzoBlock(packed.data(), static_cast<uint32_t>(packed.size()), static_cast<uint32_t>(block.size()) + 100,
                       &back, nullptr, false),
              zab::kLzoOk);
    EXPECT_EQ(back, block);
  }
}

// liblzo2 is not instrumented, so the sanitizer builds cannot see it write
// past a compression buffer smaller than LZO1X-1's worst case, nor read past
// its input. Incompressible blocks of every short length are where that worst
// case lies; every buffer here ends at a guard page, so one byte too far faults.
TEST(LzoBlock, BlocksOfEveryShortLengthStayInsideTheirBuffers) {
  for (uint32_t length = 0; length <= 600; ++length) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> block = Noise(length, length);
    std::vector<uint8_t> packed, back;
    uint32_t packedLength = 0, backLength = 0;
    int32_t compressed = 0, expanded = 0;
    {
      zabtest::GuardPages guard;
      const std::vector<uint8_t> source(block);
      compressed = LzoBlock(source.data(), length, 0, &packed, &packedLength, true);
      const std::vector<uint8_t> stream(packed);
      // Exactly the room the block needs.
      expanded = LzoBlock(stream.data(), packedLength, length, &back, &backLength, false);
    }
    ASSERT_EQ(compressed, zab::kLzoOk);
    ASSERT_EQ(expanded, zab::kLzoOk);
    EXPECT_EQ(backLength, length);
    EXPECT_EQ(back, block);
  }
}

TEST(LzoBlock, FailuresLeaveTheResultAlone) {
  auto block = zabtest::MakeSinePcm(3000, 16, 1);
  auto packed = Compress(block);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> bad;
  for (size_t cut : {size_t{0}, size_t{1}, packed.size() / 2, packed.size() - 1})
    bad.emplace_back("cut to " + std::to_string(cut), std::vector<uint8_t>(packed.begin(), packed.begin() + cut));
  auto trailing = packed;
  trailing.push_back(0);
  bad.emplace_back("trailing byte", trailing);
  bad.emplace_back("garbage", std::vector<uint8_t>(64, 0xFF));
  for (const auto& [what, stream] : bad) {
    SCOPED_TRACE(what);
    std::vector<uint8_t> out{1, 2, 3};
    uint32_t length = 77;
    EXPECT_EQ(LzoBlock(stream.data(), static_cast<uint32_t>(stream.size()), 1 << 20, &out, &length, false),
              zab::kLzoExpandFailed);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(length, 77u);
  }
  // A capacity below the decoded length fails the same way.
  std::vector<uint8_t> out{1, 2, 3};
  uint32_t length = 77;
  EXPECT_EQ(LzoBlock(packed.data(), static_cast<uint32_t>(packed.size()), static_cast<uint32_t>(block.size()) - 1,
                     &out, &length, false),
            zab::kLzoExpandFailed);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(length, 77u);
}

TEST(LzoBlock, HugeCapacityForATinyStreamAllocatesLittle) {
  auto packed = Compress(zabtest::MakeRampBytes(100));
  zabtest::AllocationProbe probe;
  std::vector<uint8_t> out;
  ASSERT_EQ(LzoBlock(packed.data(), static_cast<uint32_t>(packed.size()), 0xFFFFFFFF, &out, nullptr, false),
            zab::kLzoOk);
  EXPECT_EQ(out, zabtest::MakeRampBytes(100));
  EXPECT_GE(probe.Largest(), 100u);  // the probe does see the output buffer
  EXPECT_LE(probe.Largest(), zab::LzoExpansionBound(static_cast<uint32_t>(packed.size())));
}

TEST(LzoBlock, ExpansionBoundHoldsForTheMostCompressibleBlock) {
  std::vector<uint8_t> zeros(1 << 22, 0);
  auto packed = Compress(zeros);
  EXPECT_GE(zab::LzoExpansionBound(static_cast<uint32_t>(packed.size())), zeros.size());
}

}  // namespace
