// LzoCompress at both levels, bounded LzoExpand, the stored form, and the
// failures that must leave the caller's result alone.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "lzo/lzo_block.h"
#include "support/bytes.h"
#include "support/pack_fixtures.h"

ZABTEST_RECORD_ALLOCATIONS()

namespace {

using zab::LzoCompress;
using zab::LzoExpand;
using zab::LzoLevel;

std::vector<uint8_t> Compress(const std::vector<uint8_t>& block, LzoLevel level = LzoLevel::Fast) {
  std::vector<uint8_t> out;
  uint32_t length = 0;
  EXPECT_EQ(LzoCompress(block.data(), static_cast<uint32_t>(block.size()), level, &out, &length), zab::kLzoOk);
  EXPECT_EQ(length, out.size());
  return out;
}

std::vector<uint8_t> Noise(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

std::vector<std::vector<uint8_t>> SampleBlocks() {
  return {{42}, zabtest::MakeRampBytes(1000), Noise(70000, 1), std::vector<uint8_t>(300000, 0),
          zabtest::MakeSinePcm(20000, 16, 2)};
}

TEST(LzoCompress, EmptyBlockIsTheEndMarkerAtBothLevels) {
  for (LzoLevel level : {LzoLevel::Fast, LzoLevel::Best})
    EXPECT_EQ(Compress({}, level), (std::vector<uint8_t>{0x11, 0x00, 0x00}));
  std::vector<uint8_t> out{1};
  uint32_t length = 9;
  const uint8_t marker[] = {0x11, 0, 0};
  EXPECT_EQ(LzoExpand(marker, 3, 0, &out, &length), zab::kLzoOk);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(length, 0u);
}

TEST(LzoCompress, RoundTripsAtBothLevels) {
  for (LzoLevel level : {LzoLevel::Fast, LzoLevel::Best}) {
    for (const auto& block : SampleBlocks()) {
      SCOPED_TRACE(testing::Message() << "level " << static_cast<int>(level) << ", " << block.size() << " bytes");
      auto packed = Compress(block, level);
      std::vector<uint8_t> back;
      uint32_t length = 0;
      ASSERT_EQ(LzoExpand(packed.data(), static_cast<uint32_t>(packed.size()), static_cast<uint32_t>(block.size()),
                          &back, &length),
                zab::kLzoOk);
      EXPECT_EQ(back, block);
      EXPECT_EQ(length, block.size());
      // More room than needed still gives the decoded length.
      ASSERT_EQ(LzoExpand(packed.data(), static_cast<uint32_t>(packed.size()),
                          static_cast<uint32_t>(block.size()) + 100, &back, nullptr),
                zab::kLzoOk);
      EXPECT_EQ(back, block);
    }
  }
}

TEST(LzoCompress, BestLevelIsSmallerOnSampleLikeData) {
  // A tone with a little noise and a few repeats, as instrument samples are;
  // on a perfectly periodic block the fast level can come out ahead.
  std::mt19937 random(7);
  std::vector<uint8_t> tone(60000);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<uint8_t>(128 + 60 * std::sin(static_cast<double>(i % 4000) * 0.07) + static_cast<int>(random() % 5));
  EXPECT_LT(Compress(tone, LzoLevel::Best).size(), Compress(tone).size() * 95 / 100);
}

// liblzo2 is not instrumented, so the sanitizer builds cannot see it write
// past a compression buffer smaller than the compressor's worst case, nor
// read past its input. Incompressible blocks of every short length are where
// that worst case lies; every buffer here ends at a guard page, so one byte
// too far faults.
TEST(LzoCompress, BlocksOfEveryShortLengthStayInsideTheirBuffers) {
  for (LzoLevel level : {LzoLevel::Fast, LzoLevel::Best}) {
    for (uint32_t length = 0; length <= 600; ++length) {
      SCOPED_TRACE(testing::Message() << "level " << static_cast<int>(level) << ", " << length << " bytes");
      const std::vector<uint8_t> block = Noise(length, length);
      std::vector<uint8_t> packed, back;
      uint32_t packedLength = 0, backLength = 0;
      int32_t compressed = 0, expanded = 0;
      {
        zabtest::GuardPages guard;
        const std::vector<uint8_t> source(block);
        compressed = LzoCompress(source.data(), length, level, &packed, &packedLength);
        const std::vector<uint8_t> stream(packed);
        // Exactly the room the block needs.
        expanded = LzoExpand(stream.data(), packedLength, length, &back, &backLength);
      }
      ASSERT_EQ(compressed, zab::kLzoOk);
      ASSERT_EQ(expanded, zab::kLzoOk);
      EXPECT_EQ(backLength, length);
      EXPECT_EQ(back, block);
    }
  }
}

TEST(LzoStored, ExpandsToTheBytesAtEveryRunLength) {
  // The run header changes form at 1, 4, 19, 239 and every 255 bytes after.
  const size_t runLengths[] = {0, 1, 2, 3, 4, 17, 18, 19, 20, 237, 238, 239, 240, 255, 256, 272, 273, 274, 493, 494, 495, 70000};
  for (size_t n : runLengths) {
    SCOPED_TRACE(n);
    auto bytes = Noise(n, static_cast<unsigned>(n));
    auto stored = zab::LzoStored(bytes);
    EXPECT_EQ(stored.size(), zab::LzoStoredLength(n));
    std::vector<uint8_t> back;
    uint32_t length = 0;
    ASSERT_EQ(LzoExpand(stored.data(), static_cast<uint32_t>(stored.size()), static_cast<uint32_t>(n), &back, &length),
              zab::kLzoOk);
    EXPECT_EQ(back, bytes);
    // Nothing is left over: a capacity one short fails.
    if (n > 0) {
      EXPECT_NE(LzoExpand(stored.data(), static_cast<uint32_t>(stored.size()), static_cast<uint32_t>(n - 1), nullptr,
                          nullptr),
                zab::kLzoOk);
    }
  }
  EXPECT_LE(zab::LzoStoredLength(1 << 20), (1u << 20) + (1u << 20) / 255 + 5);
}

TEST(LzoExpand, FailuresLeaveTheResultAlone) {
  auto block = zabtest::MakeSinePcm(3000, 16, 1);
  auto packed = Compress(block);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> bad;
  for (size_t cut : {size_t{0}, size_t{1}, packed.size() / 2, packed.size() - 1})
    bad.emplace_back("cut to " + std::to_string(cut), zabtest::FirstBytes(packed, cut));
  auto trailing = packed;
  trailing.push_back(0);
  bad.emplace_back("trailing byte", trailing);
  bad.emplace_back("garbage", std::vector<uint8_t>(64, 0xFF));
  for (const auto& [what, stream] : bad) {
    SCOPED_TRACE(what);
    std::vector<uint8_t> out{1, 2, 3};
    uint32_t length = 77;
    EXPECT_EQ(LzoExpand(stream.data(), static_cast<uint32_t>(stream.size()), 1 << 20, &out, &length),
              zab::kLzoExpandFailed);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(length, 77u);
  }
  // A capacity below the decoded length fails the same way.
  std::vector<uint8_t> out{1, 2, 3};
  uint32_t length = 77;
  EXPECT_EQ(LzoExpand(packed.data(), static_cast<uint32_t>(packed.size()), static_cast<uint32_t>(block.size()) - 1,
                      &out, &length),
            zab::kLzoExpandFailed);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(length, 77u);
}

TEST(LzoExpand, HugeCapacityForATinyStreamAllocatesLittle) {
  auto packed = Compress(zabtest::MakeRampBytes(100));
  zabtest::AllocationProbe probe;
  std::vector<uint8_t> out;
  ASSERT_EQ(LzoExpand(packed.data(), static_cast<uint32_t>(packed.size()), 0xFFFFFFFF, &out, nullptr), zab::kLzoOk);
  EXPECT_EQ(out, zabtest::MakeRampBytes(100));
  EXPECT_GE(probe.Largest(), 100u);  // the probe does see the output buffer
  EXPECT_LE(probe.Largest(), zab::LzoExpansionBound(static_cast<uint32_t>(packed.size())));
}

TEST(LzoExpand, ExpansionBoundHoldsForTheMostCompressibleBlock) {
  std::vector<uint8_t> zeros(1 << 22, 0);
  for (LzoLevel level : {LzoLevel::Fast, LzoLevel::Best}) {
    auto packed = Compress(zeros, level);
    EXPECT_GE(zab::LzoExpansionBound(static_cast<uint32_t>(packed.size())), zeros.size());
  }
}

}  // namespace

namespace {

// Blocks that reach back across the streamed expansion's window: pieces of
// noise repeated 20 KiB to 48 KiB later, runs, and text-like bytes, several
// MiB long so that the window slides many times.
std::vector<uint8_t> FarReachingBlock(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes;
  bytes.reserve(n);
  while (bytes.size() < n) {
    const unsigned kind = random() % 4;
    const size_t length = 1 + random() % 5000;
    if (kind == 0 || bytes.size() < 0xC000) {
      for (size_t i = 0; i < length; ++i) bytes.push_back(static_cast<uint8_t>(random()));
    } else if (kind == 1) {
      bytes.insert(bytes.end(), length, static_cast<uint8_t>(random()));
    } else {
      // A copy from up to the farthest a match reaches (0xBFFF bytes back).
      const size_t back = kind == 2 ? 0xBFFF - random() % 64 : 1 + random() % 0xBFFF;
      for (size_t i = 0; i < length; ++i) bytes.push_back(bytes[bytes.size() - back]);
    }
  }
  bytes.resize(n);
  return bytes;
}

struct Streamed {
  zab::LzoResult result;
  std::vector<uint8_t> bytes;
  size_t pieces = 0;
};

Streamed ExpandStreamed(const std::vector<uint8_t>& stream, uint32_t capacity) {
  Streamed s{};
  uint64_t produced = 0;
  s.result = zab::LzoExpandStreamed(
      stream.data(), static_cast<uint32_t>(stream.size()), capacity,
      [&](std::span<const uint8_t> piece) {
        EXPECT_FALSE(piece.empty());
        s.bytes.insert(s.bytes.end(), piece.begin(), piece.end());
        ++s.pieces;
        return true;
      },
      &produced);
  if (s.result == zab::kLzoOk) {
    EXPECT_EQ(produced, s.bytes.size());
  }
  return s;
}

}  // namespace

// The streamed expansion takes exactly the streams LzoExpand takes and gives
// the same bytes: compressed blocks at both levels, at and below their
// length, and every kind of damage (flipped bits, cut short, bytes after the
// end) in many streams, compared with liblzo2's own safe decoder.
TEST(LzoExpandStreamed, TakesAndRefusesWhatLzoExpandDoes) {
  std::vector<std::vector<uint8_t>> blocks = SampleBlocks();
  blocks.push_back({});
  blocks.push_back(FarReachingBlock(3 << 20, 7));
  blocks.push_back(FarReachingBlock(200000, 8));
  blocks.push_back(zab::LzoStored(Noise(5000, 9)));  // as a block: stored form of a stored form
  std::mt19937 random(2024);
  size_t damaged = 0, refused = 0;
  for (LzoLevel level : {LzoLevel::Fast, LzoLevel::Best}) {
    for (const auto& block : blocks) {
      if (level == LzoLevel::Best && block.size() > (1u << 20)) continue;  // LZO1X-999 is slow on megabytes
      SCOPED_TRACE(testing::Message() << "level " << static_cast<int>(level) << ", " << block.size() << " bytes");
      const std::vector<uint8_t> packed = Compress(block, level);
      const auto size = static_cast<uint32_t>(block.size());
      for (uint32_t capacity : {size, size + 100, size == 0 ? 0u : size - 1}) {
        Streamed s = ExpandStreamed(packed, capacity);
        EXPECT_EQ(s.result, capacity >= size ? zab::kLzoOk : zab::kLzoExpandFailed) << "capacity " << capacity;
        if (s.result == zab::kLzoOk) {
          EXPECT_TRUE(s.bytes == block);
        }
      }
      if (block.size() > (2u << 20)) {
        EXPECT_GT(ExpandStreamed(packed, size).pieces, 2u);
      }
      // Damaged copies: LzoExpand decides, the streamed expansion must agree.
      for (int round = 0; round < 60; ++round) {
        std::vector<uint8_t> bad = packed;
        switch (round % 4) {
          case 0: bad[random() % bad.size()] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
          case 1: bad.resize(random() % bad.size()); break;
          case 2: bad.push_back(static_cast<uint8_t>(random())); break;
          default:
            for (int i = 0; i < 4; ++i) bad[random() % bad.size()] = static_cast<uint8_t>(random());
        }
        std::vector<uint8_t> expected;
        const zab::LzoResult want =
            LzoExpand(bad.data(), static_cast<uint32_t>(bad.size()), size + 64, &expected, nullptr);
        Streamed s = ExpandStreamed(bad, size + 64);
        ++damaged;
        refused += want != zab::kLzoOk;
        ASSERT_EQ(s.result, want) << "round " << round;
        if (want == zab::kLzoOk) {
          ASSERT_TRUE(s.bytes == expected) << "round " << round;
        }
      }
    }
  }
  // The damage must have been refused often enough to compare refusals.
  EXPECT_GT(refused, damaged / 3);
}

// A taker that says stop ends the expansion there, and a tiny stream that
// claims a huge capacity holds no more than its window.
TEST(LzoExpandStreamed, StopsWhenTheTakerSaysSoAndHoldsOnlyItsWindow) {
  const std::vector<uint8_t> block(8u << 20, 0);
  const std::vector<uint8_t> packed = Compress(block);
  size_t pieces = 0;
  EXPECT_EQ(zab::LzoExpandStreamed(packed.data(), static_cast<uint32_t>(packed.size()), UINT32_MAX,
                                   [&](std::span<const uint8_t>) { return ++pieces < 2; }, nullptr),
            zab::kLzoExpandFailed);
  EXPECT_EQ(pieces, 2u);
  zabtest::AllocationProbe probe;
  uint64_t produced = 0;
  EXPECT_EQ(zab::LzoExpandStreamed(packed.data(), static_cast<uint32_t>(packed.size()), UINT32_MAX,
                                   [](std::span<const uint8_t> piece) { return !piece.empty(); }, &produced),
            zab::kLzoOk);
  EXPECT_EQ(produced, block.size());
  EXPECT_LT(probe.Largest(), size_t{2} << 20);
}
