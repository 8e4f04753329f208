// S3mHandler: which instruments give samples, where their data lies, the
// two widths of the rate field, and how damaged files are bounded.
#include "modules/s3m_handler.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/bytes.h"
#include "support/handler_checks.h"
#include "support/tracker_builders.h"

namespace zab {
namespace {

using test::MakeS3m;
using test::S3mInstrument;
using test::S3mModule;

using test::Listing;

// Binds the shared helper to S3mHandler. In the tests below a result of 0 means the module was
// listed and 1 that it was refused.
Listing ListSamples(const std::vector<uint8_t>& bytes) { return test::ListSamples<S3mHandler>(bytes); }

TEST(S3mHandler, ListsFrameSizeFromFlags) {
  struct Case {
    uint8_t flags;
    uint8_t channels;
    uint8_t bits;
    uint32_t byteLength;
  };
  // Bit 0x02 doubles the channels and 0x04 the sample width, while 0x01 changes neither. With 0x06
  // a frame takes 2 * 2 = 4 bytes, so 1000 frames give 4000 bytes. The length field counts frames,
  // which is why frameCount stays 1000 in every case.
  const Case cases[] = {
      {0x00, 1, 8, 1000}, {0x02, 2, 8, 2000}, {0x04, 1, 16, 2000}, {0x06, 2, 16, 4000}, {0x01, 1, 8, 1000}};
  for (const Case& c : cases) {
    auto built = MakeS3m({.instruments = {{.fileName = "bass.smp", .length = 1000, .flags = c.flags}}});
    Listing listing = ListSamples(built.bytes);
    ASSERT_EQ(listing.result, 0);
    ASSERT_EQ(listing.list.count(), 1u);
    const auto& e = listing.list.entries[0];
    EXPECT_EQ(e.position, built.dataPositions[0]);
    EXPECT_EQ(e.byteLength, c.byteLength);
    EXPECT_EQ(e.frameCount, 1000u);
    EXPECT_EQ(e.channels, c.channels);
    EXPECT_EQ(e.bits, c.bits);
    EXPECT_STREQ(e.name.data(), "bass.smp");
  }
}

// One field of the module header gives the encoding of every sample.
TEST(S3mHandler, EverySampleCarriesTheModulesSampleFormat) {
  // The field is compared as a whole 16-bit value: 0x0102 has the low byte 2, and would pass for
  // Unsigned if only that byte were read.
  const std::pair<uint16_t, SampleEncoding> cases[] = {{1, SampleEncoding::Signed},
                                                       {2, SampleEncoding::Unsigned},
                                                       {0, SampleEncoding::Unknown},
                                                       {3, SampleEncoding::Unknown},
                                                       {0x0102, SampleEncoding::Unknown}};
  for (const auto& [format, encoding] : cases) {
    SCOPED_TRACE(format);
    // The middle instrument has type 0 and gives no entry, so three instruments list two samples.
    auto built = MakeS3m({.sampleFormat = format, .instruments = {{.length = 10}, {.type = 0}, {.length = 20}}});
    Listing listing = ListSamples(built.bytes);
    ASSERT_EQ(listing.result, 0);
    ASSERT_EQ(listing.list.count(), 2u);
    for (const auto& e : listing.list.entries) EXPECT_EQ(e.encoding, encoding);
  }
}

TEST(S3mHandler, RateFieldIsSixteenBitsOnlyForFileType16) {
  // 73728 is 0x12000, whose low 16 bits are 0x2000, or 8192. Types 17 and 0 show that the narrow
  // reading needs exactly 16, not a range or a single bit.
  const std::pair<uint8_t, uint32_t> cases[] = {{16, 8192}, {1, 73728}, {17, 73728}, {0, 73728}};
  for (auto [fileType, rate] : cases) {
    auto built = MakeS3m({.fileType = fileType, .instruments = {{.length = 10, .rate = 73728}}});
    Listing listing = ListSamples(built.bytes);
    ASSERT_EQ(listing.list.count(), 1u);
    EXPECT_EQ(listing.list.entries[0].rate, rate) << int(fileType);
  }
}

TEST(S3mHandler, DataPointerCountsParagraphsAndIgnoresTheHighByte) {
  // A paragraph is 16 bytes, so 0x1000 lies at 65536. Were the high byte counted, the pointer
  // would be 0x11000 and the position 1114112.
  auto built = MakeS3m({.instruments = {{.length = 32, .dataPointer = 0x1000, .highPointer = 0x01}}});
  Listing listing = ListSamples(built.bytes);
  ASSERT_EQ(listing.list.count(), 1u);
  EXPECT_EQ(listing.list.entries[0].position, 65536u);
}

TEST(S3mHandler, RefusesWrongMarkerOrSignature) {
  const S3mInstrument instrument{.length = 10};
  // Each case spoils one field and leaves the rest as built, so either check must refuse the file
  // by itself. The lower-case signature shows that letter case counts.
  const S3mModule cases[] = {{.signature = "scrm", .instruments = {instrument}},
                             {.signature = "SCRI", .instruments = {instrument}},
                             {.marker = 0x1B, .instruments = {instrument}}};
  for (const S3mModule& module : cases) {
    auto built = MakeS3m(module);
    EXPECT_EQ(ListSamples(built.bytes).result, 1) << module.signature;
    ModuleImage image;
    EXPECT_EQ(S3mHandler().Import(built.bytes, image), 1);
    // A refused import must leave no bytes in the image.
    EXPECT_TRUE(image.bytes.empty());
  }
}

TEST(S3mHandler, OnlyPcmInstrumentsWithFramesGiveEntries) {
  // Types 0 and 2 are passed over, as are the instrument of length 0 and the one of length 1 with
  // flags 0x06. Only the two named ones are left.
  auto built = MakeS3m({.instruments = {{.type = 0, .length = 10},
                                        {.fileName = "first", .length = 10},
                                        {.type = 2, .length = 10},
                                        {.length = 1, .flags = 0x06},
                                        {.length = 0},
                                        {.fileName = "second", .length = 20}}});
  Listing listing = ListSamples(built.bytes);
  ASSERT_EQ(listing.result, 0);
  ASSERT_EQ(listing.list.count(), 2u);
  EXPECT_STREQ(listing.list.entries[0].name.data(), "first");
  // dataPositions is indexed by instrument, not by entry: skipped instruments keep their place, so
  // the two entries match indices 1 and 5.
  EXPECT_EQ(listing.list.entries[0].position, built.dataPositions[1]);
  EXPECT_STREQ(listing.list.entries[1].name.data(), "second");
  EXPECT_EQ(listing.list.entries[1].position, built.dataPositions[5]);
}

TEST(S3mHandler, EntriesFollowInstrumentOrderNotPointers) {
  // The first instrument points at the later data, 0x40 * 16 = 0x400 against 0x300, so a listing
  // sorted by position would swap the two.
  auto built = MakeS3m({.instruments = {{.fileName = "late", .length = 16, .dataPointer = 0x40},
                                        {.fileName = "early", .length = 16, .dataPointer = 0x30}}});
  Listing listing = ListSamples(built.bytes);
  ASSERT_EQ(listing.list.count(), 2u);
  EXPECT_EQ(listing.list.entries[0].position, 0x400u);
  EXPECT_EQ(listing.list.entries[1].position, 0x300u);
}

TEST(S3mHandler, ImportTakesTheTitleAndCopiesSamples) {
  // A title that fills its field leaves no room for a terminator, so the reader must stop at 28
  // bytes. The file name is longer than its field on purpose: only its first 12 letters, a to l,
  // come back.
  auto built = MakeS3m({.title = "abcdefghijklmnopqrstuvwxyz01",  // all 28 bytes used
                        .instruments = {{.fileName = "abcdefghijklmnop", .length = 50, .flags = 0x04, .rate = 22050}}});
  ModuleImage image;
  ASSERT_EQ(S3mHandler().Import(built.bytes, image), 0);
  EXPECT_EQ(image.Title(), "abcdefghijklmnopqrstuvwxyz01");
  ASSERT_EQ(image.sampleCount(), 1u);
  const SampleSlot& slot = image.slots[0];
  EXPECT_STREQ(slot.name.data(), "abcdefghijkl");
  // Flag 0x04 makes 50 frames 100 bytes. The slot's data and sourceLengths are in bytes, while
  // frameCount stays in frames.
  EXPECT_EQ(slot.data, std::vector<uint8_t>(built.bytes.begin() + built.dataPositions[0],
                                            built.bytes.begin() + built.dataPositions[0] + 100));
  EXPECT_EQ(slot.frameCount, 50u);
  EXPECT_EQ(slot.bits, 16);
  EXPECT_EQ(slot.rate, 22050u);
  EXPECT_EQ(image.sourceLengths, std::vector<uint32_t>{100});
  // The image keeps the file whole, sample data included, beside the copies in its slots.
  EXPECT_EQ(image.bytes, built.bytes);
}

TEST(S3mHandler, StrippedImageGivesSourcePositionsItStillReaches) {
  // Instrument headers lie before the data, so a stripped image still holds
  // the source positions; those inside the shorter stripped image are listed.
  auto built = MakeS3m({.instruments = {{.length = 600}, {.length = 900}}});
  // Data starts on 16-byte paragraphs and 600 is no multiple of 16, so at least 8 bytes of padding
  // follow the first sample. They survive the stripping, and the first source position still falls
  // inside the shorter image because of them.
  auto stripped = test::StripSamples(built.bytes, {{built.dataPositions[0], 600}, {built.dataPositions[1], 900}});
  // Guards the premise of the test: if the second position lay inside the stripped image, two
  // entries would be right.
  ASSERT_GE(built.dataPositions[1], stripped.size());
  Listing listing = ListSamples(stripped);
  ASSERT_EQ(listing.result, 0);
  ASSERT_EQ(listing.list.count(), 1u);
  EXPECT_EQ(listing.list.entries[0].position, built.dataPositions[0]);
}

// Damaged files ----------------------------------------------------------------

TEST(S3mHandler, HeadersPastTheEndFail) {
  auto built = MakeS3m({.orders = 4, .instruments = {{.length = 10}, {.type = 0}, {.length = 10}}});
  const size_t firstHeader = 112;  // 96 + 4 orders + 6 pointer bytes, rounded up to a paragraph
  // Each instrument header takes 80 bytes, so the third starts two headers on, at 272.
  const size_t thirdHeader = firstHeader + 160;
  // The cuts fall before the signature, one byte short of its end at 48, one byte short of the
  // pointer table's end at 106, inside the first header, right where the second begins (192), and
  // inside the third. The cut at 192 takes away the type 0 header first, and a missing header
  // fails the file even if a later one is also lost.
  for (size_t size : {size_t{28}, size_t{47}, size_t{105}, firstHeader + 20, firstHeader + 80, thirdHeader + 33}) {
    std::vector<uint8_t> cut = zabtest::FirstBytes(built.bytes, size);
    EXPECT_EQ(ListSamples(cut).result, 1) << size;
    ModuleImage image;
    EXPECT_EQ(S3mHandler().Import(cut, image), 1) << size;
  }
}

TEST(S3mHandler, SampleDataPastTheEndIsCut) {
  auto built = MakeS3m({.instruments = {{.length = 100}, {.length = 1000, .flags = 0x06}, {.length = 10}}});
  // Leaves 1003 of the second sample's 4000 bytes. At 4 bytes a frame that is 250 whole frames and
  // 3 bytes over; the odd bytes stay in the slot but are not counted as a frame.
  std::vector<uint8_t> cut(built.bytes.begin(), built.bytes.begin() + built.dataPositions[1] + 1003);
  ModuleImage image;
  ASSERT_EQ(S3mHandler().Import(cut, image), 0);
  ASSERT_EQ(image.sampleCount(), 2u);  // the third starts past the end
  EXPECT_EQ(image.slots[1].length(), 1003u);
  EXPECT_EQ(image.slots[1].frameCount, 250u);
  EXPECT_EQ(image.bytes, cut);
}

TEST(S3mHandler, LengthFieldTimesFrameSizeDoesNotWrap) {
  // 0x40000000 stereo 16-bit frames are 4 GiB, which wraps to 0 in 32 bits.
  auto built = MakeS3m({.instruments = {{.length = 16}}});
  // Where the builder puts the first header while the order list and the one 2-byte pointer fit in
  // the 16 bytes after the 96-byte module header. A longer default order list would move it, and
  // the patches below would then miss.
  const size_t header = 112;
  // Bytes 16 to 19 of an instrument header hold the length, low byte first, and byte 31 the flags.
  // They are patched after building, so the file still holds just 16 bytes of data.
  std::memcpy(built.bytes.data() + header + 16, "\x00\x00\x00\x40", 4);
  built.bytes[header + 31] = 0x06;
  Listing listing = ListSamples(built.bytes);
  ASSERT_EQ(listing.list.count(), 1u);
  // The size is bounded by the bytes left in the file, 16, which make 4 frames of 4 bytes. A
  // product wrapped to 0 would have dropped the sample as empty.
  EXPECT_EQ(listing.list.entries[0].byteLength, 16u);
  EXPECT_EQ(listing.list.entries[0].frameCount, 4u);
}

TEST(S3mHandler, EveryPrefixOfAModuleImportsOrFails) {
  // A file cut anywhere either fails or imports with every sample inside it.
  auto built =
      MakeS3m({.orders = 5, .instruments = {{.length = 40, .flags = 0x06}, {.type = 0}, {.length = 33}, {.type = 2}}});
  // The mix gives cuts inside a 4-byte frame, inside an odd-length 8-bit sample, and inside the
  // headers of instruments that give no sample.
  test::ExpectEveryPrefixImportsOrFails<S3mHandler>(built.bytes);
}

}  // namespace
}  // namespace zab

namespace {

// Stores the low byte first, as the header holds it. The index is not checked, so both bytes must
// already exist.
void SetU16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

// A module without instruments converts wherever its (empty) instrument
// pointers would start, at the end of the file or past it: the order list is
// skipped, and nothing past the header's fields is read.
TEST(S3mHandlerTables, NoInstrumentsAtOrPastTheEndConvert) {
  struct Case {
    const char* what;
    uint16_t orders;
    uint16_t instruments;
    size_t cutAt;  // 0: the whole file
    int32_t result;
  };
  // 48 bytes is the least that converts, as the signature fills bytes 44 to 47. With 900 orders
  // the pointers would start at 96 + 900 = 996, past the end; that matters only once there is a
  // pointer to read, so the count of 0 converts and the count of 1 fails.
  const Case cases[] = {
      {"pointers at the end", 2, 0, 0, 0},
      {"order list past the end", 900, 0, 0, 0},
      {"the file ends inside the header", 2, 0, 60, 0},
      {"the file ends after the signature", 2, 0, 48, 0},
      {"an instrument pointer past the end", 900, 1, 0, 1},
      {"the signature cut off", 2, 0, 47, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = zab::test::MakeS3m({}).bytes;
    // Only the counts change and the file does not grow to match, which is how the order list
    // comes to run past the end.
    SetU16(bytes, 32, c.orders);
    SetU16(bytes, 34, c.instruments);
    if (c.cutAt != 0) bytes.resize(c.cutAt);
    zab::ModuleImage image;
    EXPECT_EQ(zab::S3mHandler().Import(bytes, image), c.result) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(image.sampleCount(), 0u) << c.what;
      // A file cut inside the header is kept at its cut length, not padded out to a full header.
      EXPECT_EQ(image.bytes, bytes) << c.what;
    }
  }
}

}  // namespace
