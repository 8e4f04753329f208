// The MOD handler: both header layouts, every signature, the pattern count,
// and files that end early.
#include <gtest/gtest.h>

#include "handler/module_image.h"
#include "modules/mod_handler.h"
#include "support/bytes.h"
#include "support/module_builders.h"

namespace zab {
namespace {

using zabtest::MakeMod;
using zabtest::ModSampleFixture;
using zabtest::ModFixture;
using zabtest::NoiseBytes;

// Builds small MOD files in memory, passes them to the handler and checks where it finds the
// sample data and what it copies out. The expected positions come from one sum: the header size
// (1084 bytes, or 600 with 15 samples), plus pattern count times pattern size, plus the lengths of
// the samples before. List serves files the handler must accept: it expects result 0 from a fresh
// handler and hands back the entries. Tests of refusals and of Import call a ModHandler
// themselves.
SampleOffsetList List(const std::vector<uint8_t>& file) {
  ModHandler handler;
  SampleOffsetList list;
  EXPECT_EQ(handler.SampleOffsets(file, list), 0);
  return list;
}

// A pattern is 64 rows of 4 bytes per channel, so the caller passes 256 bytes for each channel the
// signature should give. With a single sample, its position alone tells how large the handler took
// the pattern area to be.
ModFixture OneSample(std::string signature, uint32_t patternBytes) {
  ModFixture fixture;
  fixture.signature = std::move(signature);
  fixture.patternBytes = patternBytes;
  fixture.samples = {{"only", NoiseBytes(64, 1)}};
  return fixture;
}

TEST(ModHandler, SignatureGivesTheChannelCount) {
  struct Case {
    const char* signature;
    uint32_t channels;
  };
  // Two digits before CH count from 01 to 31, one digit before CHN or after TDZ from 1 to 9, and
  // OCTA and CD81 mean 8. Near misses such as 32CH, 0CHN and 8CHX fall back to 4 channels.
  const Case cases[] = {
      {"M.K.", 4}, {"16CH", 16}, {"01CH", 1},  {"31CH", 31}, {"32CH", 4},  {"00CH", 4}, {"x2CH", 4},
      {"1xCH", 4}, {"A1CH", 4},  {"6CHN", 6},  {"1CHN", 1},  {"9CHN", 9},  {"0CHN", 4}, {"TDZ1", 1},
      {"TDZ9", 9}, {"TDZ0", 4},  {"TDZx", 4},  {"OCTA", 8},  {"CD81", 8},  {"FLT4", 4}, {"8CHX", 4},
  };
  for (const Case& c : cases) {
    // The pattern is sized from the expected count, so a wrong count shows as a wrong position:
    // 16CH puts the sample at 1084 + 16 * 256 = 5180, while a reader assuming 4 channels would
    // look at 2108.
    ModFixture fixture = OneSample(c.signature, c.channels * 256);
    SampleOffsetList list = List(MakeMod(fixture));
    ASSERT_EQ(list.count(), 1u) << c.signature;
    EXPECT_EQ(list.entries[0].position, 1084u + c.channels * 256) << c.signature;
  }
}

TEST(ModHandler, Flt8CountsPatternPairs) {
  // Eight channels make 2048 bytes per pattern. Without the halving, the largest order 4 would
  // count as 5 patterns and the sample would be sought 4096 bytes too far on.
  ModFixture fixture = OneSample("FLT8", 2048);
  fixture.flt8 = true;
  fixture.orders[0] = 0;
  fixture.orders[1] = 2;
  fixture.orders[2] = 4;  // halved: 0, 1, 2 -> three patterns
  SampleOffsetList list = List(MakeMod(fixture));
  ASSERT_EQ(list.count(), 1u);
  EXPECT_EQ(list.entries[0].position, 1084u + 3 * 2048);
}

// The pattern count is the largest of all 128 orders plus one, not just of those the song plays.
// Order 5 in the last place gives 6 patterns and a start of 7228; stopping at song length 1 would
// take pattern data for samples.
TEST(ModHandler, LargestOrderCountsEvenPastTheSongLength) {
  ModFixture fixture = OneSample("M.K.", 1024);
  fixture.songLength = 1;
  fixture.orders[127] = 5;
  EXPECT_EQ(List(MakeMod(fixture)).entries[0].position, 1084u + 6 * 1024);
  fixture.orders[127] = 0;
  EXPECT_EQ(List(MakeMod(fixture)).entries[0].position, 1084u + 1024);
}

// A header of length zero adds neither an entry nor any distance, so an entry's index is not its
// header number: headers 0, 2 and 30 become entries 0, 1 and 2. Filling header 30 shows that the
// table is read to its end.
TEST(ModHandler, ListsSamplesWithDataInHeaderOrder) {
  ModFixture fixture;
  fixture.samples = {{"kick", NoiseBytes(100, 1)}, {"empty", {}}, {"snare", NoiseBytes(30, 2)}};
  fixture.samples.resize(31);
  fixture.samples[30] = ModSampleFixture("last", NoiseBytes(2, 3));
  const auto file = MakeMod(fixture);
  SampleOffsetList list = List(file);
  ASSERT_EQ(list.count(), 3u);
  const uint32_t start = zabtest::ModSampleStart(fixture);
  const uint32_t positions[] = {start, start + 100, start + 130};
  const uint32_t lengths[] = {100, 30, 2};
  const char* names[] = {"kick", "snare", "last"};
  for (uint32_t i = 0; i < 3; ++i) {
    const auto& e = list.entries[i];
    EXPECT_EQ(e.position, positions[i]);
    EXPECT_EQ(e.byteLength, lengths[i]);
    // In 8-bit mono one frame is one byte, so both lengths agree.
    EXPECT_EQ(e.frameCount, lengths[i]);
    EXPECT_EQ(e.channels, 1);
    EXPECT_EQ(e.bits, 8);
    EXPECT_EQ(e.rate, 0u);
    EXPECT_STREQ(e.name.data(), names[i]);
    EXPECT_EQ(e.encoding, SampleEncoding::Signed);
  }
}

// The name fills its 22-byte field, leaving no room for a terminator in the file, yet the entry's
// name must still be a terminated string.
TEST(ModHandler, NameEndsAfter22Characters) {
  ModFixture fixture;
  fixture.samples = {{"abcdefghijklmnopqrstuv", NoiseBytes(10, 1)}};
  EXPECT_STREQ(List(MakeMod(fixture)).entries[0].name.data(), "abcdefghijklmnopqrstuv");
}

TEST(ModHandler, LongestSample) {
  ModFixture fixture;
  // MOD headers store lengths as a 16-bit count of 2-byte words, so 65535 * 2 = 131070 is the most
  // one can state. Doubling it in 16 bits would wrap to 65534.
  fixture.samples = {{"big", NoiseBytes(131070, 4)}};
  SampleOffsetList list = List(MakeMod(fixture));
  ASSERT_EQ(list.count(), 1u);
  EXPECT_EQ(list.entries[0].byteLength, 131070u);
}

TEST(ModHandler, FifteenSampleLayout) {
  ModFixture fixture;
  fixture.fifteenSamples = true;
  fixture.samples = {{"a", NoiseBytes(40, 1)}, {}, {"c", NoiseBytes(20, 2)}};
  fixture.samples.resize(15);
  fixture.samples[14] = ModSampleFixture("o", NoiseBytes(6, 3));
  fixture.orders[0] = 2;  // a pattern number no name holds
  fixture.orders[1] = 1;
  const auto file = MakeMod(fixture);
  SampleOffsetList list = List(file);
  ASSERT_EQ(list.count(), 3u);
  // The 600 bytes are the 20-byte title, 15 headers of 30 bytes, song length, restart byte and 128
  // orders. Largest order 2 means 3 patterns, so the data starts at 3672.
  const uint32_t start = 600 + 3 * 1024;
  EXPECT_EQ(zabtest::ModSampleStart(fixture), start);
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
  // Neighbouring values fix the edges of what counts as a name character: 0x01 and 0x02, 0x0C and
  // 0x0D, 0x0E and 0x0F, 0x1F and 0x20, 0x7E and 0x7F, 0xFE and 0xFF.
  const Case cases[] = {{'A', true},  {0x00, true},  {0x01, true},  {0x0D, true},  {0x0E, true}, {0x20, true},
                        {0x7E, true}, {0xC4, true},  {0xCD, true},  {0xE4, true},  {0xFF, true}, {0x02, false},
                        {0x0C, false}, {0x0F, false}, {0x1F, false}, {0x7F, false}, {0x80, false}, {0xFE, false}};
  for (const Case& c : cases) {
    ModFixture fixture;
    fixture.samples.resize(16);
    fixture.samples[0] = ModSampleFixture("first", NoiseBytes(50, 1));
    // The sixteenth header starts at 20 + 15 * 30 = 470, which puts the tested byte at 472.
    // Appending it as a char keeps a 0x00 inside the string instead of ending it there.
    fixture.samples[15] = ModSampleFixture(std::string("ab") + static_cast<char>(c.byte) + "cd", NoiseBytes(8, 2));
    SampleOffsetList list = List(MakeMod(fixture));
    // Read as long, the filled first and sixteenth headers give two entries. Read as short, the
    // letters c and d stand as orders 99 and 100, which asks for at least 101 patterns, far past
    // the end of this small file.
    if (c.longLayout) {
      ASSERT_GE(list.count(), 1u);
      EXPECT_EQ(list.entries[0].position, zabtest::ModSampleStart(fixture)) << int(c.byte);
      EXPECT_EQ(list.count(), 2u) << int(c.byte);
    } else {
      // Read as a 15-sample file, orders and patterns come from other bytes.
      EXPECT_TRUE(list.count() == 0 || list.entries[0].position != zabtest::ModSampleStart(fixture)) << int(c.byte);
    }
  }
}

// Restart 0 and orders 1, 13, 14 and 32 are all name characters, so nothing tells this file from a
// long one. The call still returns 0; the misreading shows in the entries.
TEST(ModHandler, FifteenSampleFileWithNameLikeOrdersReadsAsLong) {
  ModFixture fixture;
  fixture.fifteenSamples = true;
  fixture.samples = {{"a", NoiseBytes(40, 1)}};
  fixture.restart = 0;
  fixture.orders[0] = 1;
  fixture.orders[1] = 13;
  fixture.orders[2] = 14;
  fixture.orders[3] = 32;
  SampleOffsetList list;
  ModHandler handler;
  ASSERT_EQ(handler.SampleOffsets(MakeMod(fixture), list), 0);
  EXPECT_TRUE(list.count() == 0 || list.entries[0].position != zabtest::ModSampleStart(fixture));
  // One byte that no name holds is enough to bring back the 15-sample reading.
  fixture.orders[1] = 2;
  list = List(MakeMod(fixture));
  ASSERT_EQ(list.count(), 1u);
  EXPECT_EQ(list.entries[0].position, zabtest::ModSampleStart(fixture));
}

TEST(ModHandler, NoSamplesStillImportsTheWholeFile) {
  ModFixture fixture;
  fixture.title = "silence";
  const auto file = MakeMod(fixture);
  EXPECT_EQ(List(file).count(), 0u);
  ModHandler handler;
  ModuleImage image;
  ASSERT_EQ(handler.Import(file, image), 0);
  EXPECT_EQ(image.sampleCount(), 0u);
  // The image keeps the whole file even when there is nothing to take out of it.
  EXPECT_EQ(image.bytes, file);
  EXPECT_EQ(image.Title(), "silence");
}

TEST(ModHandler, ImportCopiesEverySample) {
  ModFixture fixture;
  fixture.title = "twenty characters!!!";  // fills the field: no terminator in the file
  fixture.samples = {{"a", NoiseBytes(300, 1)}, {}, {"c", NoiseBytes(7 * 2, 2)}};
  const auto file = MakeMod(fixture);
  ModHandler handler;
  ModuleImage image;
  ASSERT_EQ(handler.Import(file, image), 0);
  EXPECT_EQ(image.Title(), "twenty characters!!!");
  EXPECT_EQ(image.bytes, file);
  ASSERT_EQ(image.sampleCount(), 2u);
  EXPECT_EQ(image.slots[0].data, NoiseBytes(300, 1));
  // Slots follow the listed samples, not the headers: the empty second header is skipped and c
  // becomes slot 1.
  EXPECT_EQ(image.slots[1].data, NoiseBytes(14, 2));
  EXPECT_EQ(image.slots[1].frameCount, 14u);
  EXPECT_EQ(image.slots[1].bits, 8);
  EXPECT_EQ(image.slots[1].channels, 1);
  EXPECT_STREQ(image.slots[1].name.data(), "c");
  EXPECT_EQ(image.sourceLengths, (std::vector<uint32_t>{300, 14}));
  EXPECT_TRUE(image.storedOffsets.empty());
}

TEST(ModHandler, SampleDataPastTheEndIsCut) {
  ModFixture fixture;
  fixture.samples = {{"a", NoiseBytes(100, 1)}, {"b", NoiseBytes(100, 2)}, {"c", NoiseBytes(100, 3)}};
  const uint32_t start = zabtest::ModSampleStart(fixture);
  fixture.cutAt = start + 150;  // b loses its last 50 bytes, c has none
  const auto file = MakeMod(fixture);
  SampleOffsetList list = List(file);
  ASSERT_EQ(list.count(), 2u);
  EXPECT_EQ(list.entries[1].position, start + 100);
  EXPECT_EQ(list.entries[1].byteLength, 50u);
  EXPECT_EQ(list.entries[1].frameCount, 50u);

  ModHandler handler;
  ModuleImage image;
  ASSERT_EQ(handler.Import(file, image), 0);
  ASSERT_EQ(image.sampleCount(), 2u);
  // Import copies what the file holds, not the 100 bytes b's header states, and records the
  // shortened length as the source length too.
  EXPECT_EQ(image.slots[1].data, std::vector<uint8_t>(file.end() - 50, file.end()));
  EXPECT_EQ(image.sourceLengths[1], 50u);
}

TEST(ModHandler, PatternsPastTheEndLeaveNoSamples) {
  ModFixture fixture;
  fixture.samples = {{"a", NoiseBytes(100, 1)}};
  // One pattern would end at 1084 + 1024 = 2108, but the file stops at 1584. That is no error: the
  // headers are complete, so the result is 0 with an empty list.
  fixture.cutAt = 1084 + 500;
  EXPECT_EQ(List(MakeMod(fixture)).count(), 0u);
}

TEST(ModHandler, HeadersPastTheEndFail) {
  ModFixture fixture;
  fixture.samples = {{"a", NoiseBytes(100, 1)}};
  const auto file = MakeMod(fixture);
  // 19 is one short of the title, 491 one short of the layout bytes that end at 492, and 1083 one
  // short of the long header. 600 would do for 15 samples, but this file reads as long.
  for (size_t size : {size_t{0}, size_t{19}, size_t{491}, size_t{600}, size_t{1083}}) {
    std::vector<uint8_t> cut = zabtest::FirstBytes(file, size);
    ModHandler handler;
    SampleOffsetList list;
    EXPECT_EQ(handler.SampleOffsets(cut, list), 1) << size;
    ModuleImage image;
    EXPECT_EQ(handler.Import(cut, image), 1) << size;
  }
  // A 15-sample file needs its 600 header bytes only.
  ModFixture old;
  old.fifteenSamples = true;
  old.orders[0] = 3;
  const auto oldFile = MakeMod(old);
  ModHandler handler;
  SampleOffsetList list;
  // The patterns are missing entirely here, and the header alone still gives success; one byte
  // less fails.
  EXPECT_EQ(handler.SampleOffsets(std::span(oldFile).first(600), list), 0);
  EXPECT_EQ(handler.SampleOffsets(std::span(oldFile).first(599), list), 1);
}

TEST(ModHandler, StrippedImageKeepsTheSourcePositions) {
  ModFixture fixture;
  fixture.samples = {{"a", NoiseBytes(6, 1)}, {"b", NoiseBytes(20, 2)}, {"c", NoiseBytes(40, 3)}};
  const auto file = MakeMod(fixture);
  const uint32_t start = zabtest::ModSampleStart(fixture);
  // Every sample replaced by 4 bytes: the headers still give the same places.
  std::vector<uint8_t> stripped(file.begin(), file.begin() + start);
  // The three markers end at start + 12. Sample b belongs at start + 6, inside them, and c at
  // start + 26, beyond them.
  for (int i = 0; i < 3; ++i) stripped.insert(stripped.end(), {'Z', 'A', 'B', '_'});
  SampleOffsetList whole = List(file);
  SampleOffsetList marked = List(stripped);
  ASSERT_EQ(whole.count(), 3u);
  ASSERT_EQ(marked.count(), 2u);  // c starts past the stripped image's end, at its source place
  // Positions alone are compared, since b's length is cut at the shorter file's end.
  for (uint32_t i = 0; i < marked.count(); ++i) EXPECT_EQ(marked.entries[i].position, whole.entries[i].position);
}

}  // namespace
}  // namespace zab
