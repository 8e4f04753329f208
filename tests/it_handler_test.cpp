// ItHandler: which samples of an Impulse Tracker module are listed, where
// they lie, and how damaged files are bounded.
#include "modules/it_handler.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/bytes.h"
#include "support/handler_checks.h"
#include "support/tracker_builders.h"

namespace zab {
namespace {

using test::ItModule;
using test::ItSample;
using test::MakeIt;

using test::Listing;

// Binds the shared listing helper to ItHandler. The returned Listing holds both the result code, 0
// for success and 1 for a rejected file in these tests, and the entries found.
Listing ListSamples(const std::vector<uint8_t>& bytes) { return test::ListSamples<ItHandler>(bytes); }

// Copies four bytes in host order, so a pointer of the little-endian file reads correctly on a
// little-endian host. memcpy permits an unaligned offset; nothing checks the bounds, so at + 4
// must not exceed the size.
uint32_t Read32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// One flags byte of a sample header and what it must decode to. byteLength is the size of 1000
// frames, the frame count the test gives each sample.
struct FormatCase {
  uint8_t flags;
  uint8_t channels;
  uint8_t bits;
  uint32_t byteLength;
};

TEST(ItHandler, ListsFrameSizeFromFlags) {
  // Bit 0x02 selects 16-bit values and bit 0x04 stereo, so 0x07 gives 1000 * 2 * 2 = 4000 bytes.
  // 0xF7 sets every bit except 0x08, the compression flag, and must decode like 0x07: the high
  // bits have no say in the format.
  const FormatCase cases[] = {
      {0x01, 1, 8, 1000}, {0x03, 1, 16, 2000}, {0x05, 2, 8, 2000}, {0x07, 2, 16, 4000}, {0xF7, 2, 16, 4000}};
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.flags);
    auto built = MakeIt({.samples = {{.fileName = "drum.wav", .flags = c.flags, .frames = 1000, .rate = 22050}}});
    Listing listing = ListSamples(built.bytes);
    ASSERT_EQ(listing.result, 0);
    ASSERT_EQ(listing.list.count(), 1u);
    const auto& e = listing.list.entries[0];
    EXPECT_EQ(e.position, built.dataPositions[0]);
    EXPECT_EQ(e.byteLength, c.byteLength);
    EXPECT_EQ(e.frameCount, 1000u);
    EXPECT_EQ(e.channels, c.channels);
    EXPECT_EQ(e.bits, c.bits);
    EXPECT_EQ(e.rate, 22050u);
    EXPECT_STREQ(e.name.data(), "drum.wav");
  }
}

// The conversion flags of each sample header say how its values are stored;
// the flags of one sample never leak into the next entry, also when a
// compressed sample between them gets no entry of its own.
TEST(ItHandler, EachSampleCarriesTheEncodingOfItsHeader) {
  // Seven headers but six entries, since the third is compressed (flag 0x08). Its convert value
  // 0x04 must not reach the entry after it, which is Delta from its own 0x05.
  auto built = MakeIt({.samples = {{.convert = 0x00, .frames = 10},
                                   {.convert = 0x01, .frames = 10},
                                   {.flags = 0x09, .convert = 0x04, .frames = 10, .data = {1, 2, 3}},
                                   {.convert = 0x05, .frames = 10},
                                   {.convert = 0x04, .frames = 10},
                                   {.convert = 0xFB, .frames = 10},
                                   {.flags = 0x03, .convert = 0x01, .frames = 10}}});
  Listing listing = ListSamples(built.bytes);
  ASSERT_EQ(listing.result, 0);
  // Bit 0x01 means signed, and 0x04 turns that into delta only when 0x01 is set too: 0x05 is
  // Delta, 0x04 alone stays Unsigned. 0xFB has 0x01 set and 0x04 clear, so it is Signed despite
  // its other bits.
  const SampleEncoding expected[] = {SampleEncoding::Unsigned, SampleEncoding::Signed,   SampleEncoding::Delta,
                                     SampleEncoding::Unsigned, SampleEncoding::Signed, SampleEncoding::Signed};
  // Must be an ASSERT: a shorter list has to end the test before the loop indexes past its
  // entries.
  ASSERT_EQ(listing.list.count(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i)
    EXPECT_EQ(listing.list.entries[i].encoding, expected[i]) << "entry " << i;
}

// The sixteen characters given exceed the name field, so the entry must stop after twelve and
// still be a terminated string, although the field itself has no room for a terminator.
TEST(ItHandler, FileNameEndsAtTwelveCharacters) {
  auto built = MakeIt({.samples = {{.fileName = "abcdefghijklmnop", .frames = 10}}});
  Listing listing = ListSamples(built.bytes);
  ASSERT_EQ(listing.list.count(), 1u);
  EXPECT_STREQ(listing.list.entries[0].name.data(), "abcdefghijkl");
}

// The 300 packed bytes stand for 5000 frames, so neither the frame count nor the flags of this
// header give a usable byte range. The sample is passed over and its data remains part of the
// module image.
TEST(ItHandler, CompressedSampleStaysInTheImage) {
  std::vector<uint8_t> packed = test::SampleBytes(300, 99);
  auto built = MakeIt({.samples = {{.frames = 100}, {.flags = 0x09, .frames = 5000, .data = packed}, {.frames = 200}}});
  ItHandler handler;
  ModuleImage image;
  ASSERT_EQ(handler.Import(built.bytes, image), 0);

  Listing listing = ListSamples(built.bytes);
  ASSERT_EQ(listing.list.count(), 2u);
  EXPECT_EQ(listing.list.entries[0].position, built.dataPositions[0]);
  // dataPositions is indexed by sample header, entries by listed sample. The skipped header makes
  // entry 1 correspond to position 2, and likewise slot 1 below to the third sample.
  EXPECT_EQ(listing.list.entries[1].position, built.dataPositions[2]);
  ASSERT_EQ(image.sampleCount(), 2u);
  EXPECT_EQ(image.slots[1].length(), 200u);
  EXPECT_EQ(image.bytes, built.bytes);
  EXPECT_TRUE(std::equal(packed.begin(), packed.end(), image.bytes.begin() + built.dataPositions[1]));
}

// Empty samples are dropped whether or not the header claims that data is present (0x01), and for
// wide frames as well. The sample after them must still be listed, now as entry 0.
TEST(ItHandler, ZeroLengthSampleGetsNoEntry) {
  const uint8_t flagSets[] = {0x00, 0x01, 0x07};
  for (uint8_t flags : flagSets) {
    auto built = MakeIt({.samples = {{.flags = flags, .frames = 0}, {.frames = 8}}});
    Listing listing = ListSamples(built.bytes);
    ASSERT_EQ(listing.result, 0);
    ASSERT_EQ(listing.list.count(), 1u);
    EXPECT_EQ(listing.list.entries[0].position, built.dataPositions[1]);
  }
}

TEST(ItHandler, SampleHeaderTableMovesWithOrdersAndInstruments) {
  auto built = MakeIt({.orders = 10, .instruments = 3, .samples = {{.frames = 64}}});
  // The pointer table starts at 192 + 10 orders + 3 instruments * 4 = 214. Its single 4-byte entry
  // ends at 218, where the header begins.
  ASSERT_EQ(Read32(built.bytes, 214), 218u);  // the one sample header follows the table
  Listing listing = ListSamples(built.bytes);
  ASSERT_EQ(listing.result, 0);
  ASSERT_EQ(listing.list.count(), 1u);
  EXPECT_EQ(listing.list.entries[0].position, built.dataPositions[0]);
  EXPECT_EQ(listing.list.entries[0].byteLength, 64u);
}

// Two good headers come before the bad one, so a handler that fills its output while reading would
// leave two entries behind. A failure must give an empty list and an untouched image, not a
// partial result.
TEST(ItHandler, HeaderWithoutImpsFailsAfterOthersWereRead) {
  ItModule module;
  for (int i = 0; i < 5; ++i) module.samples.push_back({.frames = 16});
  module.samples[2].signature = "IMPX";
  auto built = MakeIt(module);
  Listing listing = ListSamples(built.bytes);
  EXPECT_EQ(listing.result, 1);
  EXPECT_EQ(listing.list.count(), 0u);
  ModuleImage image;
  EXPECT_EQ(ItHandler().Import(built.bytes, image), 1);
  EXPECT_TRUE(image.bytes.empty());
  EXPECT_EQ(image.sampleCount(), 0u);
}

TEST(ItHandler, ModuleSignatureIsExact) {
  // Covers wrong case, the signature that belongs to sample headers, and a signature one letter
  // short.
  for (const char* signature : {"impm", "IMPS", "IMP"}) {
    auto built = MakeIt({.samples = {{.frames = 16}}});
    // Clearing the four bytes first keeps the old final letter from completing "IMP" to the valid
    // signature.
    std::memset(built.bytes.data(), 0, 4);
    std::memcpy(built.bytes.data(), signature, std::strlen(signature));
    EXPECT_EQ(ListSamples(built.bytes).result, 1) << signature;
  }
}

TEST(ItHandler, ModuleWithoutSamplesImportsWholeFile) {
  auto built = MakeIt({.songName = "empty song"});
  ModuleImage image;
  ASSERT_EQ(ItHandler().Import(built.bytes, image), 0);
  EXPECT_EQ(image.sampleCount(), 0u);
  EXPECT_EQ(image.bytes, built.bytes);
  EXPECT_EQ(image.Title(), "empty song");
}

TEST(ItHandler, ImportCopiesEachSampleAndTakesTheTitle) {
  // With every byte of the name field in use there is no terminator, so the title has to end by
  // count. The field covers offsets 4 to 29, which makes offset 30 the first byte outside it.
  auto built = MakeIt({.songName = "abcdefghijklmnopqrstuvwxyz",  // all 26 bytes used
                       .samples = {{.fileName = "a", .flags = 0x03, .frames = 300, .rate = 44100},
                                   {.fileName = "b", .frames = 7, .rate = 8363}}});
  built.bytes[30] = 'X';  // the byte after the song name is not part of the title
  ModuleImage image;
  ASSERT_EQ(ItHandler().Import(built.bytes, image), 0);
  EXPECT_EQ(image.Title(), "abcdefghijklmnopqrstuvwxyz");
  ASSERT_EQ(image.sampleCount(), 2u);
  const SampleSlot& slot = image.slots[0];
  EXPECT_EQ(std::vector<uint8_t>(built.bytes.begin() + built.dataPositions[0],
                                 built.bytes.begin() + built.dataPositions[0] + 600),
            slot.data);
  EXPECT_EQ(slot.bits, 16);
  EXPECT_EQ(slot.channels, 1);
  EXPECT_EQ(slot.frameCount, 300u);
  EXPECT_EQ(slot.rate, 44100u);
  EXPECT_STREQ(slot.name.data(), "a");
  // Lengths are in bytes, not frames: 300 frames of 16-bit mono are 600, and 7 frames of 8-bit
  // mono are 7.
  EXPECT_EQ(image.sourceLengths, (std::vector<uint32_t>{600, 7}));
  EXPECT_EQ(image.bytes, built.bytes);
}

TEST(ItHandler, EntriesFollowTheHeaderTableNotThePointers) {
  // Built only to learn where sample data starts. The second module has the same number of
  // headers, so its data area begins at the same offset and the positions can be reused.
  auto first = MakeIt({.samples = {{.frames = 10}, {.frames = 20}}});
  // Same module with the data of the second sample placed before the first.
  uint32_t late = first.dataPositions[0] + 100;
  // The 20 bytes of the second sample fit in the 100 bytes before late, so the two ranges do not
  // overlap.
  auto built =
      MakeIt({.samples = {{.frames = 10, .dataPointer = late}, {.frames = 20, .dataPointer = first.dataPositions[0]}}});
  Listing listing = ListSamples(built.bytes);
  ASSERT_EQ(listing.list.count(), 2u);
  EXPECT_EQ(listing.list.entries[0].position, late);
  EXPECT_EQ(listing.list.entries[0].byteLength, 10u);
  EXPECT_EQ(listing.list.entries[1].position, first.dataPositions[0]);
  EXPECT_EQ(listing.list.entries[1].byteLength, 20u);
}

TEST(ItHandler, StrippedImageGivesSourcePositionsItStillReaches) {
  // Sample headers lie before the data, so the headers of the stripped image
  // still hold the source positions. A position is listed while the stripped
  // image reaches it: here the first sample's, not the second's, which lies
  // past the end of the much shorter stripped image.
  auto built = MakeIt({.samples = {{.frames = 2000}, {.frames = 3000}}});
  Listing source = ListSamples(built.bytes);
  ASSERT_EQ(source.list.count(), 2u);
  auto stripped = test::StripSamples(built.bytes, {{built.dataPositions[0], 2000}, {built.dataPositions[1], 3000}});
  // Checks the premise of the test. Equality is enough, because a sample that starts exactly at
  // the end has no byte inside the image.
  ASSERT_GE(built.dataPositions[1], stripped.size());
  Listing listing = ListSamples(stripped);
  ASSERT_EQ(listing.result, 0);
  ASSERT_EQ(listing.list.count(), 1u);
  EXPECT_EQ(listing.list.entries[0].position, source.list.entries[0].position);
}

// Damaged files ----------------------------------------------------------------

TEST(ItHandler, HeadersPastTheEndFail) {
  auto built = MakeIt({.orders = 4, .samples = {{.frames = 16}, {.frames = 16}}});
  // Four order bytes follow the 192-byte module header, and no instruments, so the sample pointers
  // start at 196. Two pointers and one 80-byte sample header later, the second header starts at
  // 284.
  const size_t table = 192 + 4;
  const size_t secondHeader = table + 8 + 80;
  // The cuts fall inside the signature, one byte before the end of the counts at 38, inside the
  // second table pointer, in the middle of the second header, and at its byte 75, which leaves
  // three of the four bytes of its data pointer at offset 72.
  for (size_t size : {size_t{3}, size_t{37}, table + 7, secondHeader + 40, secondHeader + 75}) {
    std::vector<uint8_t> cut = zabtest::FirstBytes(built.bytes, size);
    EXPECT_EQ(ListSamples(cut).result, 1) << size;
    ModuleImage image;
    EXPECT_EQ(ItHandler().Import(cut, image), 1) << size;
  }
  auto farHeader = built;
  // Points the first table entry at 0xFFFFFF00, far outside the file. A header that cannot be read
  // fails the module, whereas sample data that cannot be reached only costs that sample its entry.
  std::memcpy(farHeader.bytes.data() + table, "\x00\xFF\xFF\xFF", 4);
  EXPECT_EQ(ListSamples(farHeader.bytes).result, 1);
}

TEST(ItHandler, SampleDataPastTheEndIsCut) {
  // The third sample's data comes before the second's, so cutting the file
  // inside the second leaves the third whole and the second partly there.
  auto layout = MakeIt({.samples = {{.frames = 100}, {.flags = 0x07, .frames = 1000}, {.frames = 50}}});
  // The data area of the second sample is reused: the third sample takes its first 50 bytes and
  // the second sample starts right behind them.
  uint32_t gap = layout.dataPositions[1];
  auto module = MakeIt({.samples = {{.frames = 100},
                                    {.flags = 0x07, .frames = 1000, .dataPointer = gap + 50},
                                    {.frames = 50, .dataPointer = gap}}});
  uint32_t second = module.dataPositions[1];
  // 1001 of the second sample's 4000 bytes remain. The slot keeps all 1001, including the odd one,
  // but counts 1001 / 4 = 250 whole frames.
  std::vector<uint8_t> cut(module.bytes.begin(), module.bytes.begin() + second + 1001);
  ItHandler handler;
  ModuleImage image;
  ASSERT_EQ(handler.Import(cut, image), 0);
  ASSERT_EQ(image.sampleCount(), 3u);
  EXPECT_EQ(image.slots[1].length(), 1001u);
  EXPECT_EQ(image.slots[1].frameCount, 250u);  // whole stereo 16-bit frames in 1001 bytes
  EXPECT_TRUE(std::equal(image.slots[1].data.begin(), image.slots[1].data.end(), cut.begin() + second));
  EXPECT_EQ(image.slots[2].length(), 50u);
  EXPECT_EQ(image.slots[2].frameCount, 50u);
  EXPECT_EQ(image.bytes, cut);
}

TEST(ItHandler, SampleStartingAtOrPastTheEndHasNoEntry) {
  auto built = MakeIt({.samples = {{.frames = 100}, {.frames = 40}, {.frames = 40}}});
  // Two orders by default and no instruments put the table at 194; the third pointer is 8 bytes
  // further on.
  uint32_t thirdHeader = Read32(built.bytes, 192 + 2 + 8);
  // Adding the 40 bytes of the sample to 0xFFFFFFF0 in 32 bits wraps to 24, which would look like
  // an end inside the file. The start has to be compared with the size without such a sum.
  std::memcpy(built.bytes.data() + thirdHeader + 72, "\xF0\xFF\xFF\xFF", 4);  // data pointer 0xFFFFFFF0
  // Cuts exactly where the second sample starts, so that one begins at the end while the first
  // keeps all its 100 bytes.
  std::vector<uint8_t> cut(built.bytes.begin(), built.bytes.begin() + built.dataPositions[1]);
  Listing listing = ListSamples(cut);
  ASSERT_EQ(listing.result, 0);
  ASSERT_EQ(listing.list.count(), 1u);
  EXPECT_EQ(listing.list.entries[0].byteLength, 100u);
}

TEST(ItHandler, LengthFieldTimesFrameSizeDoesNotWrap) {
  // 0x40000000 stereo 16-bit frames are 4 GiB: in 32 bits the byte length
  // would wrap to 0 and the sample would vanish.
  auto built = MakeIt({.samples = {{.flags = 0x07, .frames = 0x40000000, .data = test::SampleBytes(64, 3)}}});
  Listing listing = ListSamples(built.bytes);
  ASSERT_EQ(listing.list.count(), 1u);
  // The sample is cut to the 64 bytes really there, which hold 64 / 4 = 16 frames.
  EXPECT_EQ(listing.list.entries[0].byteLength, 64u);
  EXPECT_EQ(listing.list.entries[0].frameCount, 16u);
}

TEST(ItHandler, EveryPrefixOfAModuleImportsOrFails) {
  // A file cut anywhere either fails or imports with every sample inside it.
  auto built = MakeIt({.orders = 3,
                       .instruments = 2,
                       .samples = {{.flags = 0x07, .frames = 40},
                                   {.flags = 0x09, .frames = 90, .data = test::SampleBytes(30, 5)},
                                   {.frames = 25}}});
  test::ExpectEveryPrefixImportsOrFails<ItHandler>(built.bytes);
}

}  // namespace
}  // namespace zab

namespace {

// Stores the low byte first, as the file format does: 900 (0x0384) becomes 84 03. The caller must
// make sure that at + 1 is inside the vector.
void SetU16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

// A module without samples converts wherever its (empty) sample header table
// would start: at the end of the file or past it, since nothing is read there.
TEST(ItHandlerTables, AnEmptySampleTableAtOrPastTheEndConverts) {
  struct Case {
    const char* what;
    uint16_t orders;
    uint16_t instruments;
    uint16_t samples;
    size_t cutAt;  // 0: the whole file
    int32_t result;
  };
  // The sample table starts at 192 + orders + 4 * instruments: 194 for the first row, 1092 with
  // 900 orders, 1394 with 300 instruments. Only the fifth row has an entry to read there, so only
  // it fails for its position. The counts occupy offsets 32 to 37, hence 38 bytes suffice and 37
  // do not.
  const Case cases[] = {
      {"table at the end", 2, 0, 0, 0, 0},
      {"order list past the end", 900, 0, 0, 0, 0},
      {"instrument table past the end", 2, 300, 0, 0, 0},
      {"the file ends after the counts", 2, 0, 0, 38, 0},
      {"a sample table with an entry past the end", 900, 0, 1, 0, 1},
      {"the counts cut off", 2, 0, 0, 37, 1},
  };
  for (const Case& c : cases) {
    zab::test::ItModule module;
    std::vector<uint8_t> bytes = zab::test::MakeIt(module).bytes;
    SetU16(bytes, 32, c.orders);
    SetU16(bytes, 34, c.instruments);
    SetU16(bytes, 36, c.samples);
    // Cutting comes after the counts are written, since SetU16 at 36 also writes offset 37, which
    // the shortest case removes.
    if (c.cutAt != 0) bytes.resize(c.cutAt);
    zab::ModuleImage image;
    EXPECT_EQ(zab::ItHandler().Import(bytes, image), c.result) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(image.sampleCount(), 0u) << c.what;
      EXPECT_EQ(image.bytes, bytes) << c.what;
    }
  }
}

}  // namespace
