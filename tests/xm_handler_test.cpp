// XmHandler: header checks, sample positions from the instrument walk, rates
// from relative note and finetune, and how damaged files are bounded.
#include "modules/xm_handler.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/bytes.h"
#include "support/handler_checks.h"
#include "support/tracker_builders.h"

namespace zab {
namespace {

using test::MakeXm;
using test::XmInstrument;
using test::XmModule;
using test::XmSample;

using test::Listing;

Listing ListSamples(const std::vector<uint8_t>& bytes) { return test::ListSamples<XmHandler>(bytes); }

XmModule OneSample(XmSample sample) { return {.instruments = {{.samples = {sample}}}}; }

TEST(XmHandler, RefusesHeadersOtherThanVersion104) {
  struct Case {
    const char* what;
    XmModule module;
  };
  const XmInstrument instrument{.samples = {{.length = 100}}};
  const Case cases[] = {
      {"version 0x0103", {.version = 0x0103, .instruments = {instrument}}},
      {"header size 260", {.headerSize = 260, .instruments = {instrument}}},
      {"header size 280", {.headerSize = 280, .instruments = {instrument}}},
      {"marker", {.marker = 0x1B, .instruments = {instrument}}},
      {"pattern header length 8", {.patternHeaderLength = 8, .instruments = {instrument}}},
  };
  for (const Case& c : cases) {
    auto built = MakeXm(c.module);
    EXPECT_EQ(ListSamples(built.bytes).result, 1) << c.what;
    ModuleImage image;
    EXPECT_EQ(XmHandler().Import(built.bytes, image), 1) << c.what;
    EXPECT_TRUE(image.bytes.empty()) << c.what;
  }
  auto sound = MakeXm({.instruments = {instrument}});
  EXPECT_EQ(ListSamples(sound.bytes).result, 0);
  auto badId = sound;
  badId.bytes[16] = '-';  // "Extended Module-"
  EXPECT_EQ(ListSamples(badId.bytes).result, 1);
}

TEST(XmHandler, RateFollowsRelativeNoteAndFinetune) {
  struct Case {
    int8_t relativeNote;
    int8_t finetune;
    uint32_t rate;
  };
  const Case cases[] = {{0, 0, 16726}, {12, 0, 33452},  {-12, 0, 8362},  {-24, 0, 4181},
                        {1, 0, 17720}, {0, 127, 17712}, {0, -128, 15787}};
  for (const Case& c : cases) {
    auto built = MakeXm(OneSample({.length = 10, .finetune = c.finetune, .relativeNote = c.relativeNote}));
    Listing listing = ListSamples(built.bytes);
    ASSERT_EQ(listing.list.count(), 1u);
    EXPECT_EQ(listing.list.entries[0].rate, c.rate) << int(c.relativeNote) << " " << int(c.finetune);
  }
}

TEST(XmHandler, FrameCountFromByteLengthAndType) {
  struct Case {
    uint32_t length;
    uint8_t type;
    uint8_t channels;
    uint8_t bits;
    uint32_t frames;
  };
  const Case cases[] = {{4000, 0x30, 2, 16, 1000}, {4001, 0x10, 1, 16, 2000}, {3, 0x20, 2, 8, 1}, {77, 0x03, 1, 8, 77}};
  for (const Case& c : cases) {
    auto built = MakeXm(OneSample({.length = c.length, .type = c.type}));
    Listing listing = ListSamples(built.bytes);
    ASSERT_EQ(listing.list.count(), 1u);
    const auto& e = listing.list.entries[0];
    EXPECT_EQ(e.byteLength, c.length);
    EXPECT_EQ(e.channels, c.channels);
    EXPECT_EQ(e.bits, c.bits);
    EXPECT_EQ(e.frameCount, c.frames) << c.length;
  }
}

TEST(XmHandler, PositionsFollowPatternsHeadersAndEarlierSamples) {
  auto built = MakeXm(
      {.patternSizes = {6, 300, 0},
       .instruments = {
           {.samples = {{.name = "a", .length = 100}, {.name = "empty", .length = 0}, {.name = "c", .length = 50}}},
           {.headerSize = 263, .samples = {}},
           {.headerSize = 300, .samples = {{.name = "d", .length = 20}}}}});
  Listing listing = ListSamples(built.bytes);
  ASSERT_EQ(listing.result, 0);
  ASSERT_EQ(listing.list.count(), 3u);
  const auto& e = listing.list.entries;
  EXPECT_EQ(e[0].position, built.dataPositions[0]);
  EXPECT_EQ(e[1].position, e[0].position + 100);  // the empty sample adds nothing
  EXPECT_EQ(e[1].position, built.dataPositions[2]);
  EXPECT_STREQ(e[1].name.data(), "c");
  EXPECT_EQ(e[2].position, built.dataPositions[3]);
  EXPECT_EQ(e[2].byteLength, 20u);
  for (const auto& entry : e) EXPECT_EQ(entry.encoding, SampleEncoding::Delta) << "Fast Tracker 2 stores deltas";
}

TEST(XmHandler, InstrumentWithoutSamplesEndsAtItsHeaderSize) {
  for (uint32_t headerSize : {29u, 263u}) {
    auto built =
        MakeXm({.patternSizes = {}, .instruments = {{.headerSize = headerSize}, {.samples = {{.length = 8}}}}});
    const uint32_t secondInstrument = 336 + headerSize;
    Listing listing = ListSamples(built.bytes);
    ASSERT_EQ(listing.list.count(), 1u);
    EXPECT_EQ(listing.list.entries[0].position, secondInstrument + 263 + 40) << headerSize;
  }
}

TEST(XmHandler, ImportTakesTheModuleNameAndCopiesSamples) {
  auto built =
      MakeXm({.moduleName = "abcdefghijklmnopqrst",
              .instruments = {{.samples = {{.name = "0123456789012345678901234", .length = 30, .type = 0x10}}}}});
  ModuleImage image;
  ASSERT_EQ(XmHandler().Import(built.bytes, image), 0);
  EXPECT_EQ(image.Title(), "abcdefghijklmnopqrst");  // 20 characters, not the marker after them
  ASSERT_EQ(image.sampleCount(), 1u);
  const SampleSlot& slot = image.slots[0];
  EXPECT_STREQ(slot.name.data(), "0123456789012345678901");  // 22 characters
  EXPECT_EQ(slot.data, std::vector<uint8_t>(built.bytes.begin() + built.dataPositions[0],
                                            built.bytes.begin() + built.dataPositions[0] + 30));
  EXPECT_EQ(slot.frameCount, 15u);
  EXPECT_EQ(slot.bits, 16);
  EXPECT_EQ(slot.rate, 16726u);
  EXPECT_EQ(image.sourceLengths, std::vector<uint32_t>{30});
  EXPECT_EQ(image.bytes, built.bytes);
}

TEST(XmHandler, StrippedImageGivesSourcePositionsInTheFirstInstrumentWithData) {
  // The walk skips an instrument's data by the sum of its source lengths, so
  // past the first instrument with data it no longer meets the headers of a
  // stripped image; within that instrument the positions are the source's.
  auto built = MakeXm({.instruments = {{.samples = {{.length = 3}, {.length = 4}}}}});
  auto stripped = test::StripSamples(built.bytes, {{built.dataPositions[0], 3}, {built.dataPositions[1], 4}});
  Listing listing = ListSamples(stripped);
  ASSERT_EQ(listing.result, 0);
  ASSERT_EQ(listing.list.count(), 2u);
  EXPECT_EQ(listing.list.entries[0].position, built.dataPositions[0]);
  EXPECT_EQ(listing.list.entries[1].position, built.dataPositions[1]);
}

TEST(XmHandler, HeaderOnlyModuleHasNoSamples) {
  // No patterns and no instruments: the patterns would start exactly at the
  // end of the file, which is where the walk ends.
  auto built = MakeXm({.patternSizes = {}});
  ASSERT_EQ(built.bytes.size(), 336u);
  Listing listing = ListSamples(built.bytes);
  EXPECT_EQ(listing.result, 0);
  EXPECT_EQ(listing.list.count(), 0u);
  ModuleImage image;
  ASSERT_EQ(XmHandler().Import(built.bytes, image), 0);
  EXPECT_EQ(image.bytes, built.bytes);
  // Cut inside the order table, which is skipped: the empty tables past the
  // end are read as empty.
  std::vector<uint8_t> cut(built.bytes.begin(), built.bytes.end() - 1);
  EXPECT_EQ(ListSamples(cut).result, 0);
}

// Damaged files ----------------------------------------------------------------

TEST(XmHandler, HeadersPastTheEndFail) {
  auto built = MakeXm({.patternSizes = {6},
                       .instruments = {{.samples = {{.length = 100}}}, {.samples = {{.length = 10}, {.length = 10}}}}});
  const size_t firstInstrument = 336 + 9 + 6;
  const size_t secondInstrument = firstInstrument + 263 + 40 + 100;
  for (size_t size : {size_t{16}, size_t{73}, size_t{340}, firstInstrument + 28, firstInstrument + 263 + 39,
                      firstInstrument + 263 + 40 + 50, secondInstrument + 263 + 79}) {
    std::vector<uint8_t> cut = zabtest::FirstBytes(built.bytes, size);
    EXPECT_EQ(ListSamples(cut).result, 1) << size;
    ModuleImage image;
    EXPECT_EQ(XmHandler().Import(cut, image), 1) << size;
  }
  auto farHeaders = built;
  std::memcpy(farHeaders.bytes.data() + firstInstrument, "\xFF\xFF\xFF\xFF", 4);
  EXPECT_EQ(ListSamples(farHeaders.bytes).result, 1);
}

TEST(XmHandler, SampleDataPastTheEndIsCut) {
  auto built = MakeXm({.instruments = {{.samples = {{.length = 100}}},
                                       {.samples = {{.length = 10}, {.length = 4000, .type = 0x30}, {.length = 10}}}}});
  // Cut inside the stereo 16-bit sample: the third sample starts past the end.
  std::vector<uint8_t> cut(built.bytes.begin(), built.bytes.begin() + built.dataPositions[2] + 1001);
  ModuleImage image;
  ASSERT_EQ(XmHandler().Import(cut, image), 0);
  ASSERT_EQ(image.sampleCount(), 3u);
  EXPECT_EQ(image.slots[2].length(), 1001u);
  EXPECT_EQ(image.slots[2].frameCount, 250u);
  EXPECT_TRUE(std::equal(image.slots[2].data.begin(), image.slots[2].data.end(), cut.begin() + built.dataPositions[2]));
  EXPECT_EQ(image.bytes, cut);
}

TEST(XmHandler, HugeLengthsDoNotWrapTheRunningTotal) {
  // Two lengths that add up to exactly 2^32 would wrap a 32-bit total back to
  // the first sample's position.
  auto built = MakeXm({.instruments = {{.samples = {{.length = 0}, {.length = 0}, {.length = 0}}}}});
  const size_t headers = 336 + 9 + 6 + 263;
  std::memcpy(built.bytes.data() + headers, "\x00\x00\x00\x80", 4);
  std::memcpy(built.bytes.data() + headers + 40, "\x00\x00\x00\x80", 4);
  std::memcpy(built.bytes.data() + headers + 80, "\x08\x00\x00\x00", 4);
  built.bytes.resize(built.bytes.size() + 64);
  Listing listing = ListSamples(built.bytes);
  ASSERT_EQ(listing.result, 0);
  ASSERT_EQ(listing.list.count(), 1u);  // the first, cut; the others start far past the end
  EXPECT_EQ(listing.list.entries[0].position, headers + 120);
  EXPECT_EQ(listing.list.entries[0].byteLength, 64u);
}

TEST(XmHandler, EveryPrefixOfAModuleImportsOrFails) {
  // A file cut anywhere either fails or imports with every sample inside it.
  auto built = MakeXm({.patternSizes = {6, 12},
                       .instruments = {{.samples = {{.length = 30}, {.length = 0}, {.length = 41, .type = 0x10}}},
                                       {.headerSize = 29},
                                       {.samples = {{.length = 20, .type = 0x30}}}}});
  test::ExpectEveryPrefixImportsOrFails<XmHandler>(built.bytes);
}

}  // namespace
}  // namespace zab

namespace {

// A module without patterns or instruments converts wherever its tables
// would start, at the end of the file or past it: the order table is
// skipped, and nothing else is read there.
TEST(XmHandlerTables, EmptyTablesAtOrPastTheEndConvert) {
  struct Case {
    const char* what;
    std::vector<uint16_t> patterns;
    std::vector<zab::test::XmInstrument> instruments;
    size_t cutAt;  // 0: the whole file
    int32_t result;
  };
  const Case cases[] = {
      {"no patterns, no instruments, at the end", {}, {}, 0, 0},
      {"the file ends inside the order table", {}, {}, 80, 0},
      {"the file ends after the counts", {}, {}, 74, 0},
      {"an instrument without samples cut after its fields", {}, {{263, {}}}, 336 + 29, 0},
      {"the counts cut off", {}, {}, 73, 1},
      {"a pattern past the end", {6}, {}, 336, 1},
      {"an instrument past the end", {}, {{263, {}}}, 336, 1},
  };
  for (const Case& c : cases) {
    zab::test::XmModule module;
    module.patternSizes = c.patterns;
    module.instruments = c.instruments;
    std::vector<uint8_t> bytes = zab::test::MakeXm(module).bytes;
    if (c.cutAt != 0) bytes.resize(c.cutAt);
    zab::ModuleImage image;
    EXPECT_EQ(zab::XmHandler().Import(bytes, image), c.result) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(image.sampleCount(), 0u) << c.what;
      EXPECT_EQ(image.bytes, bytes) << c.what;
    }
  }
}

}  // namespace
