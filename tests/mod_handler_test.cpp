// The MOD handler: both header layouts, every signature, the pattern count,
// and files that end early.
#include <gtest/gtest.h>

#include "convert/module_image.h"
#include "modules/mod_handler.h"
#include "support/module_builders.h"

namespace zab {
namespace {

using zabtest::MakeMod;
using zabtest::ModSampleSpec;
using zabtest::ModSpec;
using zabtest::NoiseBytes;

SampleOffsetList List(const std::vector<uint8_t>& file) {
  ModHandler handler;
  SampleOffsetList list;
  EXPECT_EQ(handler.SampleOffsets(file, list), 0);
  return list;
}

ModSpec OneSample(std::string signature, uint32_t patternBytes) {
  ModSpec spec;
  spec.signature = std::move(signature);
  spec.patternBytes = patternBytes;
  spec.samples = {{"only", NoiseBytes(64, 1)}};
  return spec;
}

TEST(ModHandler, SignatureGivesTheChannelCount) {
  struct Case {
    const char* signature;
    uint32_t channels;
  };
  const Case cases[] = {
      {"M.K.", 4}, {"16CH", 16}, {"01CH", 1},  {"31CH", 31}, {"32CH", 4},  {"00CH", 4}, {"x2CH", 4},
      {"1xCH", 4}, {"A1CH", 4},  {"6CHN", 6},  {"1CHN", 1},  {"9CHN", 9},  {"0CHN", 4}, {"TDZ1", 1},
      {"TDZ9", 9}, {"TDZ0", 4},  {"TDZx", 4},  {"OCTA", 8},  {"CD81", 8},  {"FLT4", 4}, {"8CHX", 4},
  };
  for (const Case& c : cases) {
    ModSpec spec = OneSample(c.signature, c.channels * 256);
    SampleOffsetList list = List(MakeMod(spec));
    ASSERT_EQ(list.count(), 1u) << c.signature;
    EXPECT_EQ(list.entries[0].position, 1084u + c.channels * 256) << c.signature;
  }
}

TEST(ModHandler, Flt8CountsPatternPairs) {
  ModSpec spec = OneSample("FLT8", 2048);
  spec.flt8 = true;
  spec.orders[0] = 0;
  spec.orders[1] = 2;
  spec.orders[2] = 4;  // halved: 0, 1, 2 -> three patterns
  SampleOffsetList list = List(MakeMod(spec));
  ASSERT_EQ(list.count(), 1u);
  EXPECT_EQ(list.entries[0].position, 1084u + 3 * 2048);
}

TEST(ModHandler, LargestOrderCountsEvenPastTheSongLength) {
  ModSpec spec = OneSample("M.K.", 1024);
  spec.songLength = 1;
  spec.orders[127] = 5;
  EXPECT_EQ(List(MakeMod(spec)).entries[0].position, 1084u + 6 * 1024);
  spec.orders[127] = 0;
  EXPECT_EQ(List(MakeMod(spec)).entries[0].position, 1084u + 1024);
}

TEST(ModHandler, ListsSamplesWithDataInHeaderOrder) {
  ModSpec spec;
  spec.samples = {{"kick", NoiseBytes(100, 1)}, {"empty", {}}, {"snare", NoiseBytes(30, 2)}};
  spec.samples.resize(31);
  spec.samples[30] = ModSampleSpec("last", NoiseBytes(2, 3));
  const auto file = MakeMod(spec);
  SampleOffsetList list = List(file);
  ASSERT_EQ(list.count(), 3u);
  const uint32_t start = zabtest::ModSampleStart(spec);
  const uint32_t positions[] = {start, start + 100, start + 130};
  const uint32_t lengths[] = {100, 30, 2};
  const char* names[] = {"kick", "snare", "last"};
  for (uint32_t i = 0; i < 3; ++i) {
    const auto& e = list.entries[i];
    EXPECT_EQ(e.position, positions[i]);
    EXPECT_EQ(e.byteLength, lengths[i]);
    EXPECT_EQ(e.frameCount, lengths[i]);
    EXPECT_EQ(e.channels, 1);
    EXPECT_EQ(e.bits, 8);
    EXPECT_EQ(e.rate, 0u);
    EXPECT_STREQ(e.name.data(), names[i]);
  }
}

TEST(ModHandler, NameEndsAfter22Characters) {
  ModSpec spec;
  spec.samples = {{"abcdefghijklmnopqrstuv", NoiseBytes(10, 1)}};
  EXPECT_STREQ(List(MakeMod(spec)).entries[0].name.data(), "abcdefghijklmnopqrstuv");
}

TEST(ModHandler, LongestSample) {
  ModSpec spec;
  spec.samples = {{"big", NoiseBytes(131070, 4)}};
  SampleOffsetList list = List(MakeMod(spec));
  ASSERT_EQ(list.count(), 1u);
  EXPECT_EQ(list.entries[0].byteLength, 131070u);
}

TEST(ModHandler, FifteenSampleLayout) {
  ModSpec spec;
  spec.fifteenSamples = true;
  spec.samples = {{"a", NoiseBytes(40, 1)}, {}, {"c", NoiseBytes(20, 2)}};
  spec.samples.resize(15);
  spec.samples[14] = ModSampleSpec("o", NoiseBytes(6, 3));
  spec.orders[0] = 2;  // a pattern number no name holds
  spec.orders[1] = 1;
  const auto file = MakeMod(spec);
  SampleOffsetList list = List(file);
  ASSERT_EQ(list.count(), 3u);
  const uint32_t start = 600 + 3 * 1024;
  EXPECT_EQ(zabtest::ModSampleStart(spec), start);
  EXPECT_EQ(list.entries[0].position, start);
  EXPECT_EQ(list.entries[1].position, start + 40);
  EXPECT_EQ(list.entries[2].position, start + 60);
  EXPECT_EQ(list.entries[2].byteLength, 6u);
}

// The 22 bytes at 470 decide the layout: name characters mean a sixteenth
// sample header, anything else the song length and orders of a 15-sample file.
TEST(ModHandler, LayoutFollowsTheNameCharacters) {
  struct Case {
    uint8_t byte;
    bool longLayout;
  };
  const Case cases[] = {{'A', true},  {0x00, true},  {0x01, true},  {0x0D, true},  {0x0E, true}, {0x20, true},
                        {0x7E, true}, {0xC4, true},  {0xCD, true},  {0xE4, true},  {0xFF, true}, {0x02, false},
                        {0x0C, false}, {0x0F, false}, {0x1F, false}, {0x7F, false}, {0x80, false}, {0xFE, false}};
  for (const Case& c : cases) {
    ModSpec spec;
    spec.samples.resize(16);
    spec.samples[0] = ModSampleSpec("first", NoiseBytes(50, 1));
    spec.samples[15] = ModSampleSpec(std::string("ab") + static_cast<char>(c.byte) + "cd", NoiseBytes(8, 2));
    SampleOffsetList list = List(MakeMod(spec));
    if (c.longLayout) {
      ASSERT_GE(list.count(), 1u);
      EXPECT_EQ(list.entries[0].position, zabtest::ModSampleStart(spec)) << int(c.byte);
      EXPECT_EQ(list.count(), 2u) << int(c.byte);
    } else {
      // Read as a 15-sample file, orders and patterns come from other bytes.
      EXPECT_TRUE(list.count() == 0 || list.entries[0].position != zabtest::ModSampleStart(spec)) << int(c.byte);
    }
  }
}

TEST(ModHandler, FifteenSampleFileWithNameLikeOrdersReadsAsLong) {
  ModSpec spec;
  spec.fifteenSamples = true;
  spec.samples = {{"a", NoiseBytes(40, 1)}};
  spec.restart = 0;
  spec.orders[0] = 1;
  spec.orders[1] = 13;
  spec.orders[2] = 14;
  spec.orders[3] = 32;
  SampleOffsetList list;
  ModHandler handler;
  ASSERT_EQ(handler.SampleOffsets(MakeMod(spec), list), 0);
  EXPECT_TRUE(list.count() == 0 || list.entries[0].position != zabtest::ModSampleStart(spec));
  spec.orders[1] = 2;
  list = List(MakeMod(spec));
  ASSERT_EQ(list.count(), 1u);
  EXPECT_EQ(list.entries[0].position, zabtest::ModSampleStart(spec));
}

TEST(ModHandler, NoSamplesStillImportsTheWholeFile) {
  ModSpec spec;
  spec.title = "silence";
  const auto file = MakeMod(spec);
  EXPECT_EQ(List(file).count(), 0u);
  ModHandler handler;
  ModuleImage image;
  ASSERT_EQ(handler.Import(file, image), 0);
  EXPECT_EQ(image.sampleCount(), 0u);
  EXPECT_EQ(image.bytes, file);
  EXPECT_EQ(image.Title(), "silence");
}

TEST(ModHandler, ImportCopiesEverySample) {
  ModSpec spec;
  spec.title = "twenty characters!!!";  // fills the field: no terminator in the file
  spec.samples = {{"a", NoiseBytes(300, 1)}, {}, {"c", NoiseBytes(7 * 2, 2)}};
  const auto file = MakeMod(spec);
  ModHandler handler;
  ModuleImage image;
  ASSERT_EQ(handler.Import(file, image), 0);
  EXPECT_EQ(image.Title(), "twenty characters!!!");
  EXPECT_EQ(image.bytes, file);
  ASSERT_EQ(image.sampleCount(), 2u);
  EXPECT_EQ(image.slots[0].data, NoiseBytes(300, 1));
  EXPECT_EQ(image.slots[1].data, NoiseBytes(14, 2));
  EXPECT_EQ(image.slots[1].frameCount, 14u);
  EXPECT_EQ(image.slots[1].bits, 8);
  EXPECT_EQ(image.slots[1].channels, 1);
  EXPECT_STREQ(image.slots[1].name.data(), "c");
  EXPECT_EQ(image.sourceLengths, (std::vector<uint32_t>{300, 14}));
  EXPECT_TRUE(image.storedOffsets.empty());
}

TEST(ModHandler, SampleDataPastTheEndIsCut) {
  ModSpec spec;
  spec.samples = {{"a", NoiseBytes(100, 1)}, {"b", NoiseBytes(100, 2)}, {"c", NoiseBytes(100, 3)}};
  const uint32_t start = zabtest::ModSampleStart(spec);
  spec.cutAt = start + 150;  // b loses its last 50 bytes, c has none
  const auto file = MakeMod(spec);
  SampleOffsetList list = List(file);
  ASSERT_EQ(list.count(), 2u);
  EXPECT_EQ(list.entries[1].position, start + 100);
  EXPECT_EQ(list.entries[1].byteLength, 50u);
  EXPECT_EQ(list.entries[1].frameCount, 50u);

  ModHandler handler;
  ModuleImage image;
  ASSERT_EQ(handler.Import(file, image), 0);
  ASSERT_EQ(image.sampleCount(), 2u);
  EXPECT_EQ(image.slots[1].data, std::vector<uint8_t>(file.end() - 50, file.end()));
  EXPECT_EQ(image.sourceLengths[1], 50u);
}

TEST(ModHandler, PatternsPastTheEndLeaveNoSamples) {
  ModSpec spec;
  spec.samples = {{"a", NoiseBytes(100, 1)}};
  spec.cutAt = 1084 + 500;
  EXPECT_EQ(List(MakeMod(spec)).count(), 0u);
}

TEST(ModHandler, HeadersPastTheEndFail) {
  ModSpec spec;
  spec.samples = {{"a", NoiseBytes(100, 1)}};
  const auto file = MakeMod(spec);
  for (size_t size : {size_t{0}, size_t{19}, size_t{491}, size_t{600}, size_t{1083}}) {
    std::vector<uint8_t> cut(file.begin(), file.begin() + size);
    ModHandler handler;
    SampleOffsetList list;
    EXPECT_EQ(handler.SampleOffsets(cut, list), 1) << size;
    ModuleImage image;
    EXPECT_EQ(handler.Import(cut, image), 1) << size;
  }
  // A 15-sample file needs its 600 header bytes only.
  ModSpec old;
  old.fifteenSamples = true;
  old.orders[0] = 3;
  const auto oldFile = MakeMod(old);
  ModHandler handler;
  SampleOffsetList list;
  EXPECT_EQ(handler.SampleOffsets(std::span(oldFile).first(600), list), 0);
  EXPECT_EQ(handler.SampleOffsets(std::span(oldFile).first(599), list), 1);
}

TEST(ModHandler, StrippedImageKeepsTheSourcePositions) {
  ModSpec spec;
  spec.samples = {{"a", NoiseBytes(6, 1)}, {"b", NoiseBytes(20, 2)}, {"c", NoiseBytes(40, 3)}};
  const auto file = MakeMod(spec);
  const uint32_t start = zabtest::ModSampleStart(spec);
  // Every sample replaced by 4 bytes: the headers still give the same places.
  std::vector<uint8_t> stripped(file.begin(), file.begin() + start);
  for (int i = 0; i < 3; ++i) stripped.insert(stripped.end(), {'Z', 'A', 'B', '_'});
  SampleOffsetList whole = List(file);
  SampleOffsetList marked = List(stripped);
  ASSERT_EQ(whole.count(), 3u);
  ASSERT_EQ(marked.count(), 2u);  // c starts past the stripped image's end, at its source place
  for (uint32_t i = 0; i < marked.count(); ++i) EXPECT_EQ(marked.entries[i].position, whole.entries[i].position);
}

}  // namespace
}  // namespace zab
