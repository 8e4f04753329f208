// The tune format: the sample transforms and matching, signatures, the tune
// writer's exact layout, and the reader for every layout version.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "convert/format_handler.h"
#include "convert/tune_converter.h"
#include "lzo/lzo_block.h"
#include "modules/mod_handler.h"
#include "pack/sample_pack.h"
#include "stream/byte_reader.h"
#include "stream/byte_stream.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"
#include "tune/sample_match.h"
#include "tune/tune_format.h"
#include "tune/tune_handler.h"

// CountsBeyondTheBytesAllocateNothing reads allocation sizes through AllocationProbe. Its check
// that the largest size is above 0 fails if nothing is being recorded, so a silent probe cannot
// pass as a small one.
ZABTEST_RECORD_ALLOCATIONS()

namespace zab {
namespace {

using Bytes = std::vector<uint8_t>;
using zabtest::NoiseBytes;

// Entries stored with this all-zero signature are still found by the FindInPack tests below, so
// matching rests on the sample bytes and not on the stored signature.
const std::array<uint8_t, kSignatureBytes> kNoSignature{};

// Returns the new entry's index, which later calls pass as the index or as a joined parameter.
// Bits come before channels here, the reverse of Append's order, so take care when swapping one
// call for the other.
uint32_t Add(SamplePack& pack, const Bytes& data, uint16_t bits = 8, uint16_t channels = 1) {
  return pack.Append(data, channels, bits, kKindRaw, 0, kNoSignature);
}

// The cast keeps the low 8 bits of each product, so callers must pass values that fit after
// scaling: LowNoise gives at most 127 * 2 = 254, and values masked with 0x3F give at most 63 * 3 =
// 189.
Bytes Scaled(const Bytes& values, uint32_t f) {
  Bytes out(values);
  for (auto& v : out) v = static_cast<uint8_t>(v * f);
  return out;
}

// Mono 8-bit noise whose values stay below 128, so doubling them fits.
Bytes LowNoise(size_t n, uint32_t seed) {
  Bytes b = NoiseBytes(n, seed);
  for (auto& v : b) v &= 0x7F;
  return b;
}

// ---- ConvertPackSample ----

TEST(ConvertPackSample, TransformsAtAVolume) {
  struct Case {
    const char* what;
    Bytes entry;
    uint16_t bits;
    SampleTransform transform;
    // Prefix and ReversedSuffix take a length in bytes here, even for 16-bit entries: 4 means two
    // 16-bit values. Joined takes the index of a second entry and has its own tests.
    uint32_t parameter;
    uint8_t volume;
    Bytes expected;
  };
  // Volume is a percentage, and the scaled value is cut down, then wrapped to the sample's width.
  // 0xFF at 50 is 127.5 and gives 0x7F; 0x90 at 200 is 288 and gives 288 - 256 = 0x20. 16-bit
  // values are little-endian and move as pairs, so {1, 2, 3, 4} reverses to {3, 4, 1, 2}. With
  // five bytes the output keeps its length, but the odd last byte becomes 0.
  const Case cases[] = {
      {"whole", {1, 2, 3}, 8, SampleTransform::Whole, 0, 100, {1, 2, 3}},
      {"whole at 50", {0xFF, 0x10}, 8, SampleTransform::Whole, 0, 50, {0x7F, 0x08}},
      {"whole at 200 wraps", {0x90}, 8, SampleTransform::Whole, 0, 200, {0x20}},
      {"whole 16-bit at 200 wraps", {0x00, 0x90}, 16, SampleTransform::Whole, 0, 200, {0x00, 0x20}},
      {"whole at 0", {5, 6}, 8, SampleTransform::Whole, 0, 0, {0, 0}},
      {"reversed 16-bit", {1, 2, 3, 4}, 16, SampleTransform::Reversed, 0, 100, {3, 4, 1, 2}},
      {"reversed 8-bit", {1, 2, 3}, 8, SampleTransform::Reversed, 0, 100, {3, 2, 1}},
      {"prefix", {0x10, 0x20, 0x30, 0x40}, 8, SampleTransform::Prefix, 3, 100, {0x10, 0x20, 0x30}},
      {"prefix 16-bit at 50", {0, 2, 0, 4, 0, 6}, 16, SampleTransform::Prefix, 4, 50, {0, 1, 0, 2}},
      {"reversed suffix", {0x10, 0x20, 0x30, 0x40}, 8, SampleTransform::ReversedSuffix, 2, 100, {0x40, 0x30}},
      {"reversed suffix 16-bit", {1, 2, 3, 4, 5, 6}, 16, SampleTransform::ReversedSuffix, 4, 100, {5, 6, 3, 4}},
      {"reversed 16-bit with a trailing byte", {1, 2, 3, 4, 5}, 16, SampleTransform::Reversed, 0, 100,
       {3, 4, 1, 2, 0}},
      {"prefix of the whole entry", {1, 2, 3}, 8, SampleTransform::Prefix, 3, 100, {1, 2, 3}},
      {"reversed suffix of the whole entry", {1, 2, 3}, 8, SampleTransform::ReversedSuffix, 3, 100, {3, 2, 1}},
      {"prefix of the whole 16-bit entry", {1, 2, 3, 4}, 16, SampleTransform::Prefix, 4, 100, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SamplePack pack;
    // A filler entry puts the tested one at index 1, so a conversion that ignored the index and
    // took the first entry would fail.
    Add(pack, {9});
    uint32_t index = Add(pack, c.entry, c.bits);
    SampleBuffer out;
    ASSERT_EQ(ConvertPackSample(pack, index, c.transform, c.parameter, c.volume, out), 0) << c.what;
    EXPECT_EQ(out.data, c.expected) << c.what;
    EXPECT_EQ(out.bits, c.bits) << c.what;
  }
}

TEST(ConvertPackSample, JoinedScalesOnlyTheSecondEntry) {
  SamplePack pack;
  uint32_t head = Add(pack, {0x10, 0x20});
  uint32_t second = Add(pack, {0x80, 0xFF});
  SampleBuffer out;
  // For Joined the index names the head and the parameter names the entry that follows it. The
  // head stays at full volume, while 0x80 becomes 0x40 and 0xFF becomes 0x7F at 50.
  ASSERT_EQ(ConvertPackSample(pack, head, SampleTransform::Joined, second, 50, out), 0);
  EXPECT_EQ(out.data, (Bytes{0x10, 0x20, 0x40, 0x7F}));
}

TEST(ConvertPackSample, JoinedWritesTheSecondEntryAtTheFirstOnesWidth) {
  SamplePack pack;
  uint32_t head = Add(pack, {1, 2}, 16);
  uint32_t narrow = Add(pack, {3, 4, 5}, 8);
  SampleBuffer out;
  // The 8-bit value 3 is widened to the 16-bit value 0x0003, stored as bytes 3 and 0. The output
  // is still 2 + 3 = 5 bytes long, so one byte is left over and stays 0, and the values 4 and 5 do
  // not appear.
  ASSERT_EQ(ConvertPackSample(pack, head, SampleTransform::Joined, narrow, 100, out), 0);
  // Three bytes of room hold one 16-bit value; nothing is written past them.
  EXPECT_EQ(out.data, (Bytes{1, 2, 3, 0, 0}));
}

TEST(ConvertPackSample, CopiesTheEntrysAttributes) {
  SamplePack pack;
  // Append takes channels, bits, kind and rate in that order. The values here differ from one
  // another, so two attributes swapped on the way to the buffer would show.
  uint32_t i = pack.Append(Bytes{1, 2, 3, 4}, 2, 16, 0, 22050, kNoSignature);
  SampleBuffer out;
  ASSERT_EQ(ConvertPackSample(pack, i, SampleTransform::Whole, 0, 100, out), 0);
  EXPECT_EQ(out.channels, 2);
  EXPECT_EQ(out.bits, 16);
  EXPECT_EQ(out.rate, 22050u);
  EXPECT_EQ(out.kind, 0);
  EXPECT_EQ(out.fileSize, 0u);
}

TEST(ConvertPackSample, RefusesWhatCannotBeBuilt) {
  SamplePack pack;
  Add(pack, {1, 2, 3, 4});
  // Entry 1 is empty. It is refused as the second half of a join, yet converting it whole succeeds
  // with empty output, as the end of this test checks.
  Add(pack, {});
  struct Case {
    const char* what;
    uint32_t index;
    // Held as a plain byte so the table can list numbers outside the enum. Among the valid ones, 2
    // is Prefix, 3 is Joined and 4 is ReversedSuffix.
    uint8_t transform;
    uint32_t parameter;
  };
  const Case cases[] = {
      {"index past the count", 2, 0, 0},      {"unknown transform", 0, 5, 0},
      {"unknown transform 255", 0, 255, 0},   {"joined second missing", 0, 3, 2},
      {"joined second empty", 0, 3, 1},       {"prefix longer than entry", 0, 2, 5},
      {"suffix longer than entry", 0, 4, 5},
  };
  for (const Case& c : cases) {
    SampleBuffer out;
    EXPECT_EQ(ConvertPackSample(pack, c.index, static_cast<SampleTransform>(c.transform), c.parameter, 100, out), 1)
        << c.what;
    // A refusal has to leave the buffer empty as well as return 1, so a caller does not find a
    // half-built sample in it.
    EXPECT_TRUE(out.data.empty()) << c.what;
  }
  SampleBuffer empty;
  EXPECT_EQ(ConvertPackSample(pack, 1, SampleTransform::Whole, 0, 100, empty), 0);
  EXPECT_TRUE(empty.data.empty());
}

// ---- FindInPack and MatchPackSample ----

// Whatever FindInPack reports must rebuild the sample exactly.
void ExpectRebuilds(SamplePack& pack, const Bytes& sample, const PackMatch& match, uint16_t bits = 8) {
  // A failed ASSERT here leaves this helper but not the calling test, which goes on with its next
  // statement.
  ASSERT_TRUE(match.matched);
  uint32_t index = match.index;
  // A joined match names the tail entry as both index and parameter, because the head is not in
  // the pack yet. The helper cuts the head off the sample, appends it and converts from its index.
  // An 800-byte sample ending in a 500-byte entry gives a 300-byte head. The pack is one entry
  // longer afterwards.
  if (match.transform == SampleTransform::Joined) {
    Bytes head(sample.begin(), sample.end() - pack.entry(match.index).length());
    index = Add(pack, head, bits);
  }
  SampleBuffer out;
  ASSERT_EQ(ConvertPackSample(pack, index, match.transform, match.parameter, match.volume, out), 0);
  EXPECT_EQ(out.data, sample);
}

TEST(FindInPack, SamplesOf450BytesOrLessNeverMatch) {
  SamplePack pack;
  const Bytes long451 = NoiseBytes(451, 1);
  // This sample equals entry 0 and is also the start of entry 1, so two entries could serve it.
  // Its length of 450 alone rules it out, and one byte more is enough to match.
  const Bytes short450(long451.begin(), long451.end() - 1);
  Add(pack, short450);
  Add(pack, long451);
  EXPECT_FALSE(FindInPack(pack, short450, 1, 8).matched);
  // The index of a miss is kNoMatch, but an entry can have that index too, so callers must test
  // matched and not the index.
  EXPECT_EQ(FindInPack(pack, short450, 1, 8).index, kNoMatch);
  PackMatch m = FindInPack(pack, long451, 1, 8);
  ASSERT_TRUE(m.matched);
  EXPECT_EQ(m.index, 1u);
  EXPECT_EQ(m.transform, SampleTransform::Whole);
  EXPECT_EQ(m.volume, 100);
}

TEST(FindInPack, FirstOfTwoIdenticalEntries) {
  SamplePack pack;
  const Bytes s = NoiseBytes(800, 2);
  // Different noise comes first, so the expected index 1 shows that the search passes over entries
  // that do not fit and then stops at the lowest index that does.
  Add(pack, NoiseBytes(800, 3));
  Add(pack, s);
  Add(pack, s);
  PackMatch m = FindInPack(pack, s, 1, 8);
  ASSERT_TRUE(m.matched);
  EXPECT_EQ(m.index, 1u);
}

TEST(FindInPack, MatchesAtIndex16661) {
  // The old miss value is an ordinary index: a miss is reported apart.
  SamplePack pack;
  // One-byte entries take up the indexes from 0 to kNoMatch - 1, so the next one appended gets
  // exactly kNoMatch as its index.
  for (uint32_t i = 0; i < kNoMatch; ++i) Add(pack, {1});
  const Bytes s = NoiseBytes(500, 4);
  ASSERT_EQ(Add(pack, s), kNoMatch);
  PackMatch m = FindInPack(pack, s, 1, 8);
  EXPECT_TRUE(m.matched);
  EXPECT_EQ(m.index, kNoMatch);
}

TEST(FindInPack, TransformsOfOneEntry) {
  const Bytes entry = NoiseBytes(1000, 5);
  // The first position of the largest value. The shortened samples below are sized to contain it,
  // since a piece without the entry's peak does not match.
  const size_t peakAt = std::max_element(entry.begin(), entry.end()) - entry.begin();
  Bytes reversed(entry.rbegin(), entry.rend());
  struct Case {
    const char* what;
    Bytes sample;
    SampleTransform transform;
    uint32_t parameter;
  };
  std::vector<Case> cases = {
      {"whole", entry, SampleTransform::Whole, 0},
      {"reversed", reversed, SampleTransform::Reversed, 0},
  };
  // A prefix and a reversed suffix that hold the entry's peak.
  size_t prefixLength = std::max<size_t>(peakAt + 1, 600);
  // At least 600 bytes keeps the piece well above the 450-byte limit. With the peak at 700, the
  // prefix is 701 bytes and the reversed suffix max(300, 600) = 600. If the peak were the last
  // byte, the prefix would be the whole entry and no case would be added.
  if (prefixLength < entry.size())
    cases.push_back({"prefix", Bytes(entry.begin(), entry.begin() + prefixLength), SampleTransform::Prefix,
                     static_cast<uint32_t>(prefixLength)});
  // The suffix runs from the peak to the end of the entry, so it needs size - peakAt bytes. It is
  // taken from the start of the reversed copy, where the entry's last bytes come first.
  size_t suffixLength = std::max<size_t>(entry.size() - peakAt, 600);
  if (suffixLength < entry.size())
    cases.push_back({"reversed suffix", Bytes(reversed.begin(), reversed.begin() + suffixLength),
                     SampleTransform::ReversedSuffix, static_cast<uint32_t>(suffixLength)});
  // Either shortened case may have been left out above without a sign. Checking the count makes a
  // changed seed or generator fail here instead of quietly testing less.
  ASSERT_EQ(cases.size(), 4u) << "noise seed puts the peak at an end";
  for (const Case& c : cases) {
    SamplePack pack;
    Add(pack, entry);
    PackMatch m = FindInPack(pack, c.sample, 1, 8);
    ASSERT_TRUE(m.matched) << c.what;
    EXPECT_EQ(m.index, 0u) << c.what;
    EXPECT_EQ(m.transform, c.transform) << c.what;
    EXPECT_EQ(m.parameter, c.parameter) << c.what;
    EXPECT_EQ(m.volume, 100) << c.what;
    ExpectRebuilds(pack, c.sample, m);
  }
}

TEST(FindInPack, PrefixWithoutTheEntrysPeakDoesNotMatch) {
  Bytes entry = LowNoise(1000, 6);
  // LowNoise stays below 128, so this is the entry's one peak. The first 800 bytes equal the
  // entry's start exactly, yet they lack the byte at 900 and are not matched.
  entry[900] = 0xFF;
  SamplePack pack;
  Add(pack, entry);
  EXPECT_FALSE(FindInPack(pack, Bytes(entry.begin(), entry.begin() + 800), 1, 8).matched);
}

TEST(FindInPack, SampleEndingInAnEntryIsJoined) {
  const Bytes entry = NoiseBytes(500, 7);
  Bytes sample = NoiseBytes(300, 8);
  sample.insert(sample.end(), entry.begin(), entry.end());
  SamplePack pack;
  Add(pack, NoiseBytes(900, 9));
  Add(pack, entry);
  PackMatch m = FindInPack(pack, sample, 1, 8);
  ASSERT_TRUE(m.matched);
  // Index and parameter are both 1, the tail's entry. The tune writer later puts the stored head's
  // index in the record and leaves the tail in the parameter, as
  // JoinedSampleStoresItsHeadAndListsTheEntry shows.
  EXPECT_EQ(m.index, 1u);
  EXPECT_EQ(m.transform, SampleTransform::Joined);
  EXPECT_EQ(m.parameter, 1u);
  EXPECT_EQ(m.volume, 100);
  ExpectRebuilds(pack, sample, m);
}

TEST(FindInPack, MultiplesOfAnEntry) {
  const Bytes entry = LowNoise(600, 10);
  SamplePack pack;
  Add(pack, entry);
  PackMatch twice = FindInPack(pack, Scaled(entry, 2), 1, 8);
  ASSERT_TRUE(twice.matched);
  EXPECT_EQ(twice.transform, SampleTransform::Whole);
  EXPECT_EQ(twice.volume, 200);
  ExpectRebuilds(pack, Scaled(entry, 2), twice);

  // Three times would need volume 300; at the largest volume, 255, the
  // rebuilt values would be 2.55 times the entry's, so it is no match.
  Bytes small = entry;
  // Values of at most 63 stay below 256 when tripled, so the miss comes from the volume limit and
  // not from bytes that wrapped.
  for (auto& v : small) v &= 0x3F;
  SamplePack smallPack;
  Add(smallPack, small);
  EXPECT_FALSE(FindInPack(smallPack, Scaled(small, 3), 1, 8).matched);
}

TEST(FindInPack, SilenceMatchesAtVolume0) {
  const Bytes entry = NoiseBytes(600, 11);
  struct Case {
    size_t length;
    SampleTransform transform;
  };
  // The length decides the transform against the 600-byte entry: equal gives Whole, shorter gives
  // Prefix, longer gives Joined. At volume 0 the entry's noise turns to zeros; for 900 bytes the
  // remaining 300 zeros become the stored head.
  for (const Case& c : {Case{600, SampleTransform::Whole}, Case{500, SampleTransform::Prefix},
                        Case{900, SampleTransform::Joined}}) {
    SamplePack pack;
    Add(pack, NoiseBytes(600, 12), 16);  // another bit depth: passed over
    Add(pack, entry);
    const Bytes silence(c.length, 0);
    PackMatch m = FindInPack(pack, silence, 1, 8);
    ASSERT_TRUE(m.matched) << c.length;
    EXPECT_EQ(m.index, 1u) << c.length;
    EXPECT_EQ(m.transform, c.transform) << c.length;
    EXPECT_EQ(m.volume, 0) << c.length;
    ExpectRebuilds(pack, silence, m);
  }
}

TEST(MatchPackSample, EntryOfSilenceServesOnlySilence) {
  SamplePack pack;
  Add(pack, Bytes(700, 0));
  const Bytes silence(700, 0);
  PackMatch m = FindInPack(pack, silence, 1, 8);
  ASSERT_TRUE(m.matched);
  EXPECT_EQ(m.transform, SampleTransform::Whole);
  // Sample and entry are both zeros, so they are identical and the volume is 100. Volume 0 is
  // reported when an entry with sound has to serve silence.
  EXPECT_EQ(m.volume, 100);
  ExpectRebuilds(pack, silence, m);
  EXPECT_TRUE(FindInPack(pack, Bytes(600, 0), 1, 8).matched);
  EXPECT_FALSE(FindInPack(pack, NoiseBytes(700, 13), 1, 8).matched);
  // Scaling zeros gives zeros at whatever volume, so a single byte of 1 is enough to rule this
  // entry out.
  Bytes nearlySilent(700, 0);
  nearlySilent[3] = 1;
  EXPECT_FALSE(FindInPack(pack, nearlySilent, 1, 8).matched);
}

TEST(MatchPackSample, ChannelsAndWidthsMustAgree) {
  // Both sides use the same bytes, so the outcome of each row depends on the channels and bits
  // alone.
  const Bytes data = NoiseBytes(1000, 14);
  struct Case {
    const char* what;
    uint16_t sampleChannels, sampleBits, entryChannels, entryBits;
    bool matches;
  };
  const Case cases[] = {
      {"mono 8", 1, 8, 1, 8, true},          {"mono 16", 1, 16, 1, 16, true},
      {"stereo identical", 2, 16, 2, 16, true}, {"mono sample, stereo entry", 1, 8, 2, 8, false},
      {"stereo sample, mono entry", 2, 8, 1, 8, false}, {"8-bit sample, 16-bit entry", 1, 8, 1, 16, false},
      {"16-bit sample, 8-bit entry", 1, 16, 1, 8, false}, {"stereo of other widths", 2, 8, 2, 16, false},
  };
  for (const Case& c : cases) {
    SamplePack pack;
    pack.Append(data, c.entryChannels, c.entryBits, kKindRaw, 0, kNoSignature);
    EXPECT_EQ(FindInPack(pack, data, c.sampleChannels, c.sampleBits).matched, c.matches) << c.what;
    // The check of a single entry has to agree with the search over the whole pack, so both are
    // run on every row.
    EXPECT_EQ(MatchPackSample(data, c.sampleChannels, c.sampleBits, pack.entry(0), 0).has_value(), c.matches)
        << c.what;
  }
}

// Stereo samples get none of the looser matches that mono ones do: a shortened copy is refused,
// and so is a full-length copy with one bit changed.
TEST(MatchPackSample, StereoNeedsIdenticalBytes) {
  const Bytes entry = NoiseBytes(1000, 15);
  SamplePack pack;
  pack.Append(entry, 2, 8, kKindRaw, 0, kNoSignature);
  EXPECT_FALSE(FindInPack(pack, Bytes(entry.begin(), entry.begin() + 800), 2, 8).matched);
  Bytes changed = entry;
  // The change is in the last byte, so a comparison that stopped early would wrongly report a
  // match.
  changed[999] ^= 1;
  EXPECT_FALSE(FindInPack(pack, changed, 2, 8).matched);
}

TEST(MatchPackSample, HalfValuesNeverMatch) {
  // A 16-bit sample of odd length: its last byte would be neither compared
  // nor rebuilt.
  const Bytes odd = NoiseBytes(901, 16);
  SamplePack pack;
  Add(pack, odd, 16);
  EXPECT_FALSE(FindInPack(pack, odd, 1, 16).matched);
  // 901 bytes hold 450 16-bit values and one byte over. Cut to 900 the same noise matches itself,
  // which shows that the odd length is what causes the two refusals around it.
  Bytes even(odd.begin(), odd.end() - 1);
  SamplePack evenPack;
  Add(evenPack, even, 16);
  EXPECT_TRUE(FindInPack(evenPack, even, 1, 16).matched);
  EXPECT_FALSE(FindInPack(evenPack, odd, 1, 16).matched);
}

// ---- ComputeSignature ----

TEST(ComputeSignature, ByteFormForShortSamples) {
  // The byte form stores each data byte inverted: 0x00 becomes 0xFF and 0xFE becomes 0x01. Slots
  // past the end of the data stay 0 and are not inverted, so they differ from the slot of a zero
  // byte.
  std::array<uint8_t, kSignatureBytes> expected{};
  expected[0] = 0xFF;
  expected[1] = 0xFE;
  expected[2] = 0x01;
  expected[3] = 0x00;
  EXPECT_EQ(ComputeSignature(Bytes{0x00, 0x01, 0xFE, 0xFF}, 1, 8, 4), expected);
  // 30 frames or fewer, or bits 0, take the byte form at any length.
  const Bytes long40 = NoiseBytes(40, 17);
  std::array<uint8_t, kSignatureBytes> inverted{};
  // Reads one byte of the noise for each slot, so kSignatureBytes must not be larger than 40.
  for (size_t k = 0; k < kSignatureBytes; ++k) inverted[k] = static_cast<uint8_t>(~long40[k]);
  // The frame count passed in selects the form, not the length of the data: there are 40 bytes
  // here, but a count of 30 still gives the byte form.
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
  // Each slot holds the inverted step from the previous ordinary value as a percentage of the
  // peak. Going from 10 to 20 with a peak of 200 is 5, stored as 0xFF ^ 5 = 0xFA. Later values
  // repeat 10, so their step is 0 and the slot reads 0xFF.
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
  // Slot 0 gets one value and reads 0xFF ^ 0x24 = 0xDB. The others get 0x24 twice and read 0xFF,
  // since the second exclusive or undoes the first.
  expected[0] = 0xFF ^ 0x24;
  EXPECT_EQ(ComputeSignature(flat, 1, 8, 180), expected);
  // Data that ends after 40 values of the walk: slot 20 was open and is 0.
  const Bytes cut(130, 7);
  std::array<uint8_t, kSignatureBytes> partial{};
  partial[0] = 0xFF ^ 0x24;
  // The walk starts at value 90, so 130 values leave 40 for it. Slot 0 takes one and slots 1 to 19
  // take 38, which makes 39. The fortieth opens slot 20, which never gets its second value.
  for (int k = 1; k < 20; ++k) partial[k] = 0xFF;
  EXPECT_EQ(ComputeSignature(cut, 1, 8, 180), partial);
}

TEST(ComputeSignature, StaysInsideTheData) {
  // Frame counts larger than the data, odd channel counts and 16-bit values
  // all keep to the bytes given (the sanitizer builds check the reads).
  const Bytes data = NoiseBytes(101, 18);
  // The results are dropped because these inputs have no agreed signature, such as 0 channels or
  // 12 bits. The calls only have to return without reading outside the 101 bytes.
  for (uint16_t channels : {0, 1, 2, 3, 7})
    for (uint16_t bits : {8, 16, 12})
      for (uint32_t frames : {31u, 50u, 101u, 1000u, 0xFFFFFFFFu}) ComputeSignature(data, channels, bits, frames);
  // A flat 16-bit stereo sample gives the same contour as a flat mono one.
  EXPECT_EQ(ComputeSignature(Bytes(720, 3), 2, 16, 180), ComputeSignature(Bytes(180, 3), 1, 8, 180));
}

// ---- The tune writer ----

struct Written {
  Bytes tune;
  Bytes image;  // the marked module, expanded
  uint32_t sampleCount = 0;
  // Pack indexes the reader must load in addition to those named by the records' packIndex fields.
  // The second entry of a joined sample goes here.
  std::vector<uint32_t> extras;
  int32_t sizeDelta = 0;
  std::vector<SampleReference> records;
};

// Reads a 1.20 tune the way the layout table gives it, field by field.
Written Parse120(const Bytes& tune) {
  // The checks in this function are EXPECT because ASSERT cannot be used in a function that
  // returns a value. Parsing therefore goes on after a mismatch, and the checks of Ok and
  // Remaining at the end catch a reader that ran short or stopped early.
  Written w;
  w.tune = tune;
  ByteReader r(tune);
  EXPECT_TRUE(r.Expect("ZAB1"));
  EXPECT_EQ(r.U8(), 1);
  EXPECT_EQ(r.U8(), 20);
  // Passes over the 26-byte pack name and the 5-byte source extension. With the 6 bytes before
  // them, the image length is at offset 37.
  r.Skip(26 + 5);
  uint32_t imageLength = r.U32LE();
  uint32_t packedLength = r.U32LE();
  auto packed = r.Bytes(packedLength);
  EXPECT_EQ(LzoExpand(packed.data(), packedLength, imageLength, &w.image, nullptr), kLzoOk);
  // The length given to the expansion is only an upper limit, so the exact size is checked
  // separately.
  EXPECT_EQ(w.image.size(), imageLength);
  w.sampleCount = r.U32LE();
  w.extras.resize(r.U32LE());
  for (auto& e : w.extras) e = r.U32LE();
  w.sizeDelta = r.I32LE();
  w.records.resize(w.sampleCount);
  // A record is 4 + 4 + 4 + 1 + 4 + 1 = 18 bytes, the size TuneRecordBytes gives for version 1.20.
  for (auto& rec : w.records) {
    rec.packIndex = r.U32LE();
    rec.sourceLength = r.U32LE();
    rec.position = r.U32LE();
    rec.transform = static_cast<SampleTransform>(r.U8());
    rec.parameter = r.U32LE();
    rec.volume = r.U8();
  }
  EXPECT_EQ(r.U16LE(), 0);  // trailer
  EXPECT_TRUE(r.Ok());
  // Nothing may follow the two zero bytes of the trailer.
  EXPECT_EQ(r.Remaining(), 0u);
  return w;
}

// Imports a MOD, exports it as a tune and parses the result. The caller's pack is filled along the
// way, so a second call with the same pack meets the entries of the first.
Written WriteTune(SamplePack& pack, const Bytes& module, const std::string& packName = "") {
  TuneConverter converter;
  ModuleImage image;
  ModHandler mod;
  EXPECT_EQ(mod.Import(module, image), 0);
  // Export needs a type whose handler can list the samples; types without such a list are refused
  // in FormatsWithoutASampleListFail.
  image.type = kTypeMod;
  TuneHandler writer;
  writer.SetPack(&pack);
  writer.SetPackPath(packName);
  OutputBuffer out;
  EXPECT_EQ(writer.Export(out, image), 0);
  return Parse120(out.data);
}

TEST(TuneWriter, ExactLayout) {
  zabtest::ModFixture fixture;
  // The empty middle sample gets no record, no marker and no pack entry, so the third sample
  // becomes record 1 and entry 1.
  fixture.samples = {{"long", NoiseBytes(600, 20)}, {}, {"short", NoiseBytes(10, 21)}};
  const Bytes mod = zabtest::MakeMod(fixture);
  const uint32_t start = zabtest::ModSampleStart(fixture);
  SamplePack pack;
  Written w = WriteTune(pack, mod, "songs.dul");

  // After the magic come the version bytes 1 and 0x14, which is 20. With the zero-padded name and
  // the extension the header is 6 + 26 + 5 = 37 bytes.
  Bytes header = {'Z', 'A', 'B', '1', 0x01, 0x14};
  Bytes name(26, 0);
  std::memcpy(name.data(), "songs.dul", 9);
  header.insert(header.end(), name.begin(), name.end());
  header.insert(header.end(), {'.', 'M', 'O', 'D', 0});
  EXPECT_EQ(Bytes(w.tune.begin(), w.tune.begin() + 37), header);

  Bytes marked(mod.begin(), mod.begin() + start);
  marked.insert(marked.end(), {'Z', 'A', 'B', '_', 'Z', 'A', 'B', '_'});
  EXPECT_EQ(w.image, marked);
  // Each sample is replaced by a 4-byte marker, so the image changes by -596 and -6, or -602 in
  // total.
  EXPECT_EQ(w.sizeDelta, (4 - 600) + (4 - 10));
  EXPECT_TRUE(w.extras.empty());
  ASSERT_EQ(w.sampleCount, 2u);
  EXPECT_EQ(w.records[0].packIndex, 0u);
  EXPECT_EQ(w.records[0].sourceLength, 600u);
  EXPECT_EQ(w.records[0].position, start);
  EXPECT_EQ(w.records[1].packIndex, 1u);
  EXPECT_EQ(w.records[1].sourceLength, 10u);
  // Positions refer to the full module and not to the marked image: the second sample is 600 bytes
  // after the first, although its marker is only 4 bytes after.
  EXPECT_EQ(w.records[1].position, start + 600);
  for (const auto& rec : w.records) {
    EXPECT_EQ(rec.transform, SampleTransform::Whole);
    EXPECT_EQ(rec.parameter, 0u);
    EXPECT_EQ(rec.volume, 100);
  }
  // The cache holds the samples with their names and signatures.
  ASSERT_EQ(pack.count(), 2u);
  EXPECT_EQ(pack.entry(0).data, NoiseBytes(600, 20));
  EXPECT_EQ(pack.entry(0).Name(), "long");
  EXPECT_EQ(pack.entry(1).Name(), "short");
  const auto signature = ComputeSignature(NoiseBytes(600, 20), 1, 8, 600);
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), pack.entry(0).Signature().begin()));
}

TEST(TuneWriter, SourceExtensionAndLongPackName) {
  // Only the first 26 characters of the pack name fit its field.
  SamplePack pack;
  Written w = WriteTune(pack, zabtest::MakeMod({}), "abcdefghijklmnopqrstuvwxyz0123.dul");
  // The name fills all of bytes 6 to 31, so there is no closing zero and a reader must stop at the
  // end of the field.
  EXPECT_EQ(std::string(w.tune.begin() + 6, w.tune.begin() + 32), "abcdefghijklmnopqrstuvwxyz");
}

TEST(TuneWriter, ModuleWithoutSamples) {
  const Bytes mod = zabtest::MakeMod({});
  SamplePack pack;
  Written w = WriteTune(pack, mod);
  // With nothing to cut out, the stored image is the module itself, byte for byte, with no
  // markers.
  EXPECT_EQ(w.image, mod);
  EXPECT_EQ(w.sampleCount, 0u);
  EXPECT_EQ(w.sizeDelta, 0);
  EXPECT_EQ(pack.count(), 0u);
}

TEST(TuneWriter, OnlySampleOf600Bytes) {
  zabtest::ModFixture fixture;
  fixture.samples = {{"a", NoiseBytes(600, 22)}};
  const Bytes mod = zabtest::MakeMod(fixture);
  SamplePack pack;
  Written w = WriteTune(pack, mod);
  EXPECT_EQ(w.image.size(), mod.size() - 596);
  EXPECT_EQ(w.sizeDelta, -596);
}

// A sample is also compared with the entries added earlier in the same conversion, so a repeat
// within one module is found. The 450-byte sample is too short to be looked up and gets a second
// entry of its own.
TEST(TuneWriter, RepeatedLongSampleIsStoredOnce) {
  const Bytes longSample = NoiseBytes(451, 23);
  const Bytes shortSample = NoiseBytes(450, 24);
  zabtest::ModFixture fixture;
  fixture.samples = {{"a", longSample}, {"b", shortSample}, {"c", longSample}, {"d", shortSample}};
  // Word counts are even: make the long one 452 bytes.
  fixture.samples[0].data.push_back(1);
  // The same byte is added to both copies, which keeps them identical.
  fixture.samples[2].data.push_back(1);
  SamplePack pack;
  Written w = WriteTune(pack, zabtest::MakeMod(fixture));
  ASSERT_EQ(w.sampleCount, 4u);
  EXPECT_EQ(w.records[0].packIndex, 0u);
  EXPECT_EQ(w.records[1].packIndex, 1u);
  EXPECT_EQ(w.records[2].packIndex, 0u);  // matched
  EXPECT_EQ(w.records[2].transform, SampleTransform::Whole);
  EXPECT_EQ(w.records[2].volume, 100);
  EXPECT_EQ(w.records[3].packIndex, 2u);  // 450 bytes: added again
  EXPECT_EQ(pack.count(), 3u);
}

TEST(TuneWriter, SecondConversionReusesTheLongSamples) {
  zabtest::ModFixture fixture;
  fixture.samples = {{"a", NoiseBytes(1000, 25)}, {"b", NoiseBytes(100, 26)}, {"c", NoiseBytes(700, 27)}};
  const Bytes mod = zabtest::MakeMod(fixture);
  SamplePack pack;
  Written first = WriteTune(pack, mod);
  Written second = WriteTune(pack, mod);
  EXPECT_EQ(second.records[0].packIndex, first.records[0].packIndex);
  EXPECT_EQ(second.records[2].packIndex, first.records[2].packIndex);
  // The first run filled indexes 0 to 2. The second finds the two long samples again and appends
  // just the 100-byte one, which becomes entry 3.
  EXPECT_EQ(second.records[1].packIndex, 3u);
  EXPECT_EQ(pack.count(), 4u);
  // Pack indexes are kept in the records and not in the image, so the image is the same even
  // though the middle sample moved to another entry.
  EXPECT_EQ(second.image, first.image);
}

TEST(TuneWriter, JoinedSampleStoresItsHeadAndListsTheEntry) {
  const Bytes tail = NoiseBytes(500, 28);
  Bytes joined = NoiseBytes(200, 29);
  joined.insert(joined.end(), tail.begin(), tail.end());
  zabtest::ModFixture fixture;
  fixture.samples = {{"tail", tail}, {"joined", joined}};
  SamplePack pack;
  Written w = WriteTune(pack, zabtest::MakeMod(fixture));
  ASSERT_EQ(w.sampleCount, 2u);
  // The record's index is the new head entry and its parameter is the tail's. The pack gains the
  // 200 bytes of the head, while sourceLength still gives the full 700.
  EXPECT_EQ(w.records[1].packIndex, 1u);
  EXPECT_EQ(w.records[1].transform, SampleTransform::Joined);
  EXPECT_EQ(w.records[1].parameter, 0u);
  EXPECT_EQ(w.records[1].volume, 100);
  EXPECT_EQ(w.records[1].sourceLength, 700u);
  // The tail is listed as an extra even though record 0 already names entry 0.
  EXPECT_EQ(w.extras, (std::vector<uint32_t>{0}));
  ASSERT_EQ(pack.count(), 2u);
  EXPECT_EQ(pack.entry(1).data, Bytes(joined.begin(), joined.begin() + 200));
  EXPECT_EQ(pack.entry(1).Name(), "joined");
}

// Lists whatever ranges the test gives, for the writer's range checks.
class ListedRanges : public FormatHandler {
 public:
  // Each pair is an offset into the module and a length in bytes. These tests reach SampleOffsets
  // through ExportListedBy; Import and Export exist because the base class asks for them.
  explicit ListedRanges(std::vector<std::pair<uint32_t, uint32_t>> ranges) : ranges_(std::move(ranges)) {}
  int32_t Import(std::span<const uint8_t>, ModuleImage&) override { return 1; }
  int32_t Export(OutputBuffer&, const ModuleImage&) override { return 0; }
  int32_t SampleOffsets(std::span<const uint8_t>, SampleOffsetList& list) override {
    for (auto [at, length] : ranges_) list.AddEntry(length, at, length, 1, 8, "", 0);
    return 0;
  }

 private:
  std::vector<std::pair<uint32_t, uint32_t>> ranges_;
};

TEST(TuneWriter, RefusesRangesItCannotCut) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    // Set apart from the number of ranges, so the table can make the two counts disagree in both
    // directions.
    size_t slots;
  };
  // The module is 1000 bytes long, so 995 + 10 = 1005 runs past its end. Ranges must rise without
  // overlapping, because the writer cuts them out of the module in order.
  const Case cases[] = {
      {"descending", {{500, 10}, {100, 10}}, 2},
      {"overlapping", {{100, 50}, {120, 10}}, 2},
      {"past the end", {{100, 10}, {995, 10}}, 2},
      {"starting past the end", {{1200, 10}}, 1},
      {"fewer entries than slots", {{100, 10}}, 2},
      {"more entries than slots", {{100, 10}, {200, 10}}, 1},
  };
  for (const Case& c : cases) {
    ModuleImage image;
    image.type = kTypeMod;
    image.bytes = NoiseBytes(1000, 30);
    for (size_t i = 0; i < c.slots; ++i) {
      SampleSlot slot;
      slot.data.assign(10, 0);
      image.slots.push_back(slot);
      image.sourceLengths.push_back(10);
    }
    SamplePack pack;
    TuneHandler writer;
    writer.SetPack(&pack);
    ListedRanges source(c.ranges);
    OutputBuffer out;
    EXPECT_EQ(writer.ExportListedBy(source, out, image), 1) << c.what;
    EXPECT_TRUE(out.data.empty()) << c.what;
    // The ranges have to be checked before anything is stored: in the "past the end" row the first
    // range is good, yet its sample must not be left in the pack.
    EXPECT_EQ(pack.count(), 0u) << c.what;
  }
}

TEST(TuneWriter, RefusesSlotsThatDifferFromTheList) {
  ModuleImage image;
  image.type = kTypeMod;
  image.bytes = NoiseBytes(1000, 31);
  SampleSlot slot;
  // The slot holds 12 bytes where the list says 10. The listed range itself fits the module, so
  // this difference is the reason for the refusal.
  slot.data.assign(12, 0);
  image.slots.push_back(slot);
  image.sourceLengths.push_back(12);
  SamplePack pack;
  TuneHandler writer;
  writer.SetPack(&pack);
  ListedRanges source({{100, 10}});
  OutputBuffer out;
  EXPECT_EQ(writer.ExportListedBy(source, out, image), 1);
}

TEST(TuneWriter, FormatsWithoutASampleListFail) {
  for (ModuleType type : {kTypeZab, kTypeZal, kTypeNone, kTypeUnknown}) {
    ModuleImage image;
    image.type = type;
    image.bytes = NoiseBytes(100, 32);
    SamplePack pack;
    TuneHandler writer;
    writer.SetPack(&pack);
    OutputBuffer out;
    EXPECT_EQ(writer.Export(out, image), 1) << int(type);
    EXPECT_TRUE(out.data.empty());
  }
}

// ---- The tune reader ----

// Three raw 8-bit entries that no transform relates to one another.
const Bytes kEntry0 = NoiseBytes(600, 40);
const Bytes kEntry1 = NoiseBytes(300, 41);
const Bytes kEntry2 = NoiseBytes(100, 42);

// The order gives the pack indexes that the records in this part refer to: 0 is 600 bytes, 1 is
// 300 and 2 is 100.
std::vector<zabtools::PackEntry> ThreeEntries() {
  return {zabtest::MakeRawEntry(kEntry0, 8, 1, "zero"), zabtest::MakeRawEntry(kEntry1, 8, 1, "one"),
          zabtest::MakeRawEntry(kEntry2, 8, 1, "two")};
}

// The expected result of a reversed record at volume 50, worked out without the code under test.
// Integer division by 2 cuts down in the same way as the volume does: 255 gives 127.
Bytes HalfVolumeReversed(const Bytes& b) {
  Bytes out(b.rbegin(), b.rend());
  for (auto& v : out) v = static_cast<uint8_t>(v / 2);
  return out;
}

// A stripped image: markers where the records put samples back.
const Bytes kStripped = [] {
  Bytes b = NoiseBytes(64, 43);
  // The markers are at 10 and 30 in the stripped image. Once the first is replaced by 600 bytes,
  // the second moves to 30 + 596 = 626, the position that TuneOfVersion records.
  std::memcpy(b.data() + 10, "ZAB_", 4);
  std::memcpy(b.data() + 30, "ZAB_", 4);
  return b;
}();

uint32_t U32At(const Bytes& b, size_t at) {
  // The top byte is widened to unsigned before the shift, since a value of 0x80 or more shifted by
  // 24 would not fit a signed int. All four bytes must be inside the data.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}

class TuneFiles : public ::testing::Test {
 protected:
  // Every test gets its own directory with main.dul in it, so tests may delete or replace the pack
  // without disturbing one another.
  void SetUp() override { zabtest::WritePackFile(dir, "main.dul", {}, ThreeEntries()); }

  // Imports a tune file with the converter, as ZABConvertZAB does.
  int32_t Load(const zabtest::TuneFixture& fixture, const std::string& name = "song.zab") {
    zabtest::WriteFileBytes(dir.File(name), zabtest::MakeTune(fixture));
    return converter.LoadFromFile(dir.File(name));
  }

  zabtest::TempDir dir;
  TuneConverter converter;
};

zabtest::TuneFixture TuneOfVersion(uint8_t major, uint8_t minor) {
  zabtest::TuneFixture fixture;
  fixture.major = major;
  fixture.minor = minor;
  fixture.packName = "main.dul";
  fixture.sourceExtension = ".S3M";
  fixture.image = kStripped;
  fixture.sizeDelta = -896;
  // The major version is tested as well because minor numbers of version 0 can be high: 0.200 has
  // the oldest layout, with no transforms and no extra list.
  const bool transforms = major == 1 && minor >= 15;
  const bool extras = major == 1 && minor >= 19;
  // Record 0: entry 0, reversed at half volume where the version has
  // transforms. Record 1: entry 2, joined with entry 1 where the version has
  // the extra list that loads it, else a prefix of 60 bytes.
  fixture.records = {{0, 600, 10, uint8_t(transforms ? 1 : 0), 0, uint8_t(transforms ? 50 : 100)},
                  {2, 400, 626, uint8_t(extras ? 3 : transforms ? 2 : 0), extras ? 1u : transforms ? 60u : 0u, 100}};
  // Record 1 names entry 2 as its head, so without this list nothing would have entry 1 loaded for
  // the join.
  if (extras) fixture.extras = {1};
  return fixture;
}

TEST_F(TuneFiles, ReadsEveryLayoutVersion) {
  struct Case {
    uint8_t major, minor;
    // 32 is the 6 bytes of magic and version plus the 26-byte pack name. From 1.11 on the 5-byte
    // extension moves it to 37.
    size_t imageLengthAt;  // where the layout table puts imageLength
    // 8 bytes are the index and source length. 1.12 adds a 4-byte position, and 1.15 adds
    // transform, parameter and volume, another 1 + 4 + 1, which makes 18.
    uint32_t recordBytes;
  };
  // Versions on both sides of each layout change are listed: 1.10 and 1.11, 1.11 and 1.12, 1.14
  // and 1.15, 1.18 and 1.19.
  const Case cases[] = {{0, 200, 32, 8},  {0, 5, 32, 8},   {1, 0, 32, 8},   {1, 10, 32, 8},  {1, 11, 37, 8},
                        {1, 12, 37, 12},  {1, 14, 37, 12}, {1, 15, 37, 18}, {1, 18, 37, 18}, {1, 19, 37, 18},
                        {1, 20, 37, 18}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.major) << "." << int(c.minor));
    const zabtest::TuneFixture fixture = TuneOfVersion(c.major, c.minor);
    const Bytes tune = zabtest::MakeTune(fixture);
    const bool hasExtension = c.major == 1 && c.minor >= 11;
    const bool hasPositions = c.major == 1 && c.minor >= 12;
    const bool hasTransforms = c.major == 1 && c.minor >= 15;
    const bool hasExtras = c.major == 1 && c.minor >= 19;
    // The bytes are laid out as the table says.
    ASSERT_EQ(U32At(tune, c.imageLengthAt), kStripped.size());
    // The two 4-byte lengths and the packed image come before the sample count.
    const size_t body = c.imageLengthAt + 8 + U32At(tune, c.imageLengthAt + 4);
    EXPECT_EQ(U32At(tune, body), 2u);
    // After the sample count come the extra count and its single entry, 4 + 4 bytes where the
    // version has them, then the 4-byte size delta just before the records.
    const size_t records = body + 4 + (hasExtras ? 8 : 0) + 4;
    EXPECT_EQ(static_cast<int32_t>(U32At(tune, records - 4)), -896);
    EXPECT_EQ(tune.size(), records + 2 * c.recordBytes + 2);
    ASSERT_EQ(TuneRecordBytes(c.major, c.minor), c.recordBytes);

    ASSERT_EQ(Load(fixture), 0);
    const ModuleImage& image = converter.image();
    // Loading leaves the markers in place. The samples are put back later, when BuildOutput makes
    // the module.
    EXPECT_EQ(image.bytes, kStripped);
    // Versions without an extension field are taken to be IT tunes.
    EXPECT_EQ(image.type, hasExtension ? kTypeS3m : kTypeIt);
    EXPECT_EQ(converter.type(), image.type);
    EXPECT_EQ(image.sizeDelta, -896);
    // These are the lengths as recorded, whatever is rebuilt: 400 is reported even where the
    // second slot holds 60 or 100 bytes.
    EXPECT_EQ(image.sourceLengths, (std::vector<uint32_t>{600, 400}));
    const std::vector<uint32_t> positions = hasPositions ? std::vector<uint32_t>{10, 626} : std::vector<uint32_t>{0, 0};
    EXPECT_EQ(image.storedOffsets, positions);
    ASSERT_EQ(image.sampleCount(), 2u);
    EXPECT_EQ(image.slots[0].data, hasTransforms ? HalfVolumeReversed(kEntry0) : kEntry0);
    // The second sample is 100 + 300 = 400 bytes where it can be joined, 60 as a prefix, and all
    // 100 bytes of entry 2 in versions with no transforms.
    Bytes second = kEntry2;
    if (hasExtras) second.insert(second.end(), kEntry1.begin(), kEntry1.end());
    else if (hasTransforms) second.resize(60);
    EXPECT_EQ(image.slots[1].data, second);
    EXPECT_EQ(image.slots[1].channels, 1);
    EXPECT_EQ(image.slots[1].bits, 8);
    // Only the entries the tune names hold data.
    ASSERT_EQ(converter.pack().count(), 3u);
    // An entry the tune does not name keeps its place with a length of 0, so the indexes in the
    // records stay valid.
    EXPECT_EQ(converter.pack().entry(1).length(), hasExtras ? kEntry1.size() : 0u);
  }
}

TEST_F(TuneFiles, RejectsOtherVersionsAndMagics) {
  struct Case {
    const char* magic;
    uint8_t major, minor;
  };
  // 1.21 is one past the newest version accepted, and a high major number is refused even with a
  // known minor one. The magic is compared with regard to case.
  for (const Case& c : {Case{"ZAB1", 1, 21}, Case{"ZAB1", 2, 0}, Case{"ZAB1", 255, 20}, Case{"zab1", 1, 20},
                        Case{"ZAB2", 1, 20}, Case{"ZAb1", 0, 0}}) {
    zabtest::TuneFixture fixture = TuneOfVersion(c.major, c.minor);
    fixture.magic = c.magic;
    EXPECT_EQ(Load(fixture), 1) << c.magic << " " << int(c.major) << "." << int(c.minor);
    EXPECT_FALSE(converter.loaded());
  }
}

TEST_F(TuneFiles, TrailerIsNotRead) {
  zabtest::TuneFixture fixture = TuneOfVersion(1, 20);
  ASSERT_EQ(Load(fixture), 0);
  // A copy is needed here, because the next Load changes the image the converter holds.
  const ModuleImage withTrailer = converter.image();
  fixture.trailer = false;
  ASSERT_EQ(Load(fixture), 0);
  EXPECT_EQ(converter.image().bytes, withTrailer.bytes);
  EXPECT_EQ(converter.image().slots[1].data, withTrailer.slots[1].data);
}

TEST_F(TuneFiles, RecordsNamingOneEntryAreCopiesOfIt) {
  zabtest::TuneFixture fixture = TuneOfVersion(1, 14);
  // The records differ only in position, and each one still gets a slot with its own data.
  fixture.records = {{1, 300, 10}, {1, 300, 400}, {1, 300, 800}};
  ASSERT_EQ(Load(fixture), 0);
  ASSERT_EQ(converter.image().sampleCount(), 3u);
  for (const SampleSlot& slot : converter.image().slots) EXPECT_EQ(slot.data, kEntry1);
}

TEST_F(TuneFiles, SourceExtensionGivesTheModuleType) {
  struct Case {
    const char* extension;
    ModuleType type;
  };
  // The lower-case ".xm" shows that case does not matter in the extension. An unknown extension
  // does not stop the tune from loading; it just leaves no way to build a module.
  for (const Case& c : {Case{".IT", kTypeIt}, Case{".xm", kTypeXm}, Case{".S3M", kTypeS3m}, Case{".MOD", kTypeMod},
                        Case{".ABC", kTypeUnknown}, Case{"", kTypeUnknown}, Case{".ZAB", kTypeZab}}) {
    zabtest::TuneFixture fixture = TuneOfVersion(1, 20);
    fixture.sourceExtension = c.extension;
    ASSERT_EQ(Load(fixture), 0) << c.extension;
    EXPECT_EQ(converter.type(), c.type) << c.extension;
    // Formats without a module handler cannot be rebuilt.
    OutputBuffer out;
    // Relies on the order of the enum: IT, XM, S3M and MOD come no later than kTypeMod, while the
    // unknown and ZAB types come after it. A new type must keep that order.
    EXPECT_EQ(converter.BuildOutput(out, false) == 0, c.type <= kTypeMod) << c.extension;
  }
}

TEST_F(TuneFiles, ZalLoadsLikeZab) {
  ASSERT_EQ(Load(TuneOfVersion(1, 20), "song.ZAL"), 0);
  EXPECT_EQ(converter.image().bytes, kStripped);
  const Bytes tune = zabtest::MakeTune(TuneOfVersion(1, 20));
  // A container unit (type 5) reads its pack from the container's stream.
  const Bytes pack = zabtools::WritePack({}, ThreeEntries());
  auto stream = ByteStream::OpenMemoryReader(pack.data(), static_cast<uint32_t>(pack.size()));
  converter.SetPackStream(stream.get());
  ASSERT_EQ(converter.LoadFromMemory(tune, kTypeZal), 0);
  // The converter belongs to the fixture and outlives the local stream, so the pointer is cleared
  // before the stream goes away.
  converter.SetPackStream(nullptr);
  EXPECT_EQ(converter.image().bytes, kStripped);
  // The type reported is that of the module inside the tune, not the kTypeZal passed in.
  EXPECT_EQ(converter.type(), kTypeS3m);
}

TEST_F(TuneFiles, PackIsLookedForBesideTheTune) {
  // Backslashes are ordinary characters in file names here, so a path like
  // x\music\song.zab is a file in the test directory.
  std::filesystem::create_directory(dir.File("music"));
  std::filesystem::create_directory(dir.File("x\\music"));
  struct Case {
    const char* tuneName;
    const char* packName;  // where the pack must be, relative to the test directory
  };
  const Case cases[] = {
      {"music/song.zab", "music/main.dul"},
      {"D:\\music\\song.zab", "D:\\music\\main.dul"},
      {"x\\music/song.zab", "x\\main.dul"},  // split at the last backslash
  };
  for (const Case& c : cases) {
    // Removes the pack SetUp wrote, so the load that follows can succeed only with the pack named
    // in the table. In later rounds it is already gone, which remove accepts.
    std::filesystem::remove(dir.File("main.dul"));
    zabtest::WriteFileBytes(dir.File(c.tuneName), zabtest::MakeTune(TuneOfVersion(1, 20)));
    // The first load must fail and the second succeed, with nothing changed between them but the
    // pack's arrival at packName. That ties the result to this one location.
    EXPECT_EQ(converter.LoadFromFile(dir.File(c.tuneName)), 1) << c.tuneName;
    zabtest::WritePackFile(dir, c.packName, {}, ThreeEntries());
    EXPECT_EQ(converter.LoadFromFile(dir.File(c.tuneName)), 0) << c.tuneName;
    std::filesystem::remove(dir.File(c.packName));
  }
}

TEST_F(TuneFiles, TuneWithoutFolderLooksInTheCurrentDirectory) {
  zabtest::WriteFileBytes(dir.File("song.zab"), zabtest::MakeTune(TuneOfVersion(1, 20)));
  const auto before = std::filesystem::current_path();
  // The current directory belongs to the whole process, so it is restored at the end. The checks
  // in between are EXPECT, which lets a failed one still reach that restore.
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(converter.LoadFromFile("song.zab"), 0);
  std::filesystem::remove("main.dul");
  EXPECT_EQ(converter.LoadFromFile("song.zab"), 1);
  std::filesystem::current_path(before);
}

TEST_F(TuneFiles, TuneWithoutSamplesStillNeedsItsPack) {
  zabtest::TuneFixture fixture = TuneOfVersion(1, 20);
  fixture.records.clear();
  fixture.extras.clear();
  EXPECT_EQ(Load(fixture), 0);
  EXPECT_EQ(converter.image().sampleCount(), 0u);
  // The pack is opened even when no record needs an entry from it.
  fixture.packName = "missing.dul";
  EXPECT_EQ(Load(fixture), 1);
}

TEST_F(TuneFiles, PackNameOf26CharactersIsUsedWhole) {
  // 22 letters and the 4 of ".dul" fill the 26-byte field, which leaves no room for a closing
  // zero.
  zabtest::WritePackFile(dir, "abcdefghijklmnopqrstuv.dul", {}, ThreeEntries());
  zabtest::TuneFixture fixture = TuneOfVersion(1, 20);
  fixture.packName = "abcdefghijklmnopqrstuv.dul";
  ASSERT_EQ(fixture.packName.size(), 26u);
  EXPECT_EQ(Load(fixture), 0);
}

TEST_F(TuneFiles, EmptyPackNameLoadsOnlyFromAContainer) {
  zabtest::TuneFixture fixture = TuneOfVersion(1, 20);
  fixture.packName = "";
  EXPECT_EQ(Load(fixture), 1);
  const Bytes pack = zabtools::WritePack({}, ThreeEntries());
  auto stream = ByteStream::OpenMemoryReader(pack.data(), static_cast<uint32_t>(pack.size()));
  converter.SetPackStream(stream.get());
  // The failed Load above has already written song.zab, so the same file is read again, this time
  // with a pack stream set.
  EXPECT_EQ(converter.LoadFromFile(dir.File("song.zab")), 0);
  converter.SetPackStream(nullptr);
}

TEST_F(TuneFiles, RefusesPackNamesThatLeaveTheTunesFolder) {
  std::filesystem::create_directory(dir.File("sub"));
  zabtest::WritePackFile(dir, "sub/main.dul", {}, ThreeEntries());
  zabtest::WritePackFile(dir, "sub\\main.dul", {}, ThreeEntries());
  std::filesystem::create_directory(dir.File("inner"));
  // From inner/, the name ../main.dul leads to the pack that SetUp wrote. That file can be opened,
  // so the refusal has to come from the name itself.
  for (const char* name : {"sub/main.dul", "sub\\main.dul", "../main.dul", ".", ".."}) {
    zabtest::TuneFixture fixture = TuneOfVersion(1, 20);
    fixture.packName = name;
    EXPECT_EQ(Load(fixture, "inner/song.zab"), 1) << name;
  }
  // Inside a container the name is not used, so it does not matter.
  zabtest::TuneFixture fixture = TuneOfVersion(1, 20);
  fixture.packName = "../main.dul";
  const Bytes pack = zabtools::WritePack({}, ThreeEntries());
  auto stream = ByteStream::OpenMemoryReader(pack.data(), static_cast<uint32_t>(pack.size()));
  converter.SetPackStream(stream.get());
  EXPECT_EQ(converter.LoadFromMemory(zabtest::MakeTune(fixture), kTypeZal), 0);
  converter.SetPackStream(nullptr);
}

TEST_F(TuneFiles, RefusesRecordsThePackCannotServe) {
  struct Case {
    const char* what;
    // The fields are pack index, source length, position, transform, parameter and volume.
    zabtest::TuneRecordFixture record;
    std::vector<uint32_t> extras;
  };
  // In the second row entry 1 exists in the pack, but neither the record's index nor the extra
  // list names it, so it has no data to join. In the last row 101 is one byte more than entry 2
  // holds.
  const Case cases[] = {
      {"index past the pack", {3, 10, 10}, {}},
      {"joined without its second entry loaded", {0, 10, 10, 3, 1, 100}, {}},
      {"joined second past the pack", {0, 10, 10, 3, 7, 100}, {7}},
      {"unknown transform", {0, 10, 10, 9, 0, 100}, {}},
      {"prefix longer than the entry", {2, 10, 10, 2, 101, 100}, {}},
  };
  for (const Case& c : cases) {
    zabtest::TuneFixture fixture = TuneOfVersion(1, 20);
    fixture.records = {c.record};
    fixture.extras = c.extras;
    EXPECT_EQ(Load(fixture), 1) << c.what;
    EXPECT_FALSE(converter.loaded()) << c.what;
    EXPECT_EQ(converter.image().sampleCount(), 0u) << c.what;
  }
}

TEST_F(TuneFiles, TruncatedTunesFail) {
  const Bytes tune = zabtest::MakeTune(TuneOfVersion(1, 20));
  TuneHandler handler;
  // No tune is written at this path. The handler needs it only to find the folder that holds
  // main.dul.
  handler.SetSourcePath(dir.File("song.zab"));
  SamplePack pack;
  handler.SetPack(&pack);
  // Every length short of the records' end fails; the trailer is optional.
  for (size_t length = 0; length < tune.size(); ++length) {
    ModuleImage image;
    // Exact-size copies let the sanitizer builds catch any read past the end.
    const Bytes cut(tune.begin(), tune.begin() + length);
    // The two lengths accepted in this loop are those that cut off the whole trailer or its second
    // byte. Cutting one byte more takes away the last record's volume.
    EXPECT_EQ(handler.Import(cut, image), length >= tune.size() - 2 ? 0 : 1) << length;
  }
}

TEST_F(TuneFiles, CountsBeyondTheBytesAllocateNothing) {
  struct Case {
    const char* what;
    std::optional<uint32_t> imageLength;
    std::optional<uint32_t> sampleCount;
    std::vector<uint32_t> extras;
  };
  // Two records and the trailer leave 2 * 18 + 2 = 38 bytes, while three records need 54, so a
  // count just one too high has to be noticed. The huge count times 18 does not fit 32 bits.
  const Case cases[] = {
      {"huge image length", 0xFFFFFFF0u, std::nullopt, {1}},
      {"huge sample count", std::nullopt, 0xFFFFFFFFu, {1}},
      {"sample count one too many", std::nullopt, 3u, {1}},
  };
  for (const Case& c : cases) {
    zabtest::TuneFixture fixture = TuneOfVersion(1, 20);
    fixture.imageLength = c.imageLength;
    fixture.sampleCount = c.sampleCount;
    fixture.extras = c.extras;
    const Bytes tune = zabtest::MakeTune(fixture);
    TuneHandler handler;
    SamplePack pack;
    handler.SetPack(&pack);
    handler.SetSourcePath(dir.File("song.zab"));
    ModuleImage image;
    // Placed right before Import, after the fixture and the tune are built, so the sizes measured
    // are those Import asks for.
    zabtest::AllocationProbe probe;
    int32_t result = handler.Import(tune, image);
    EXPECT_LT(probe.Largest(), size_t{1} << 20) << c.what;
    EXPECT_GT(probe.Largest(), 0u) << c.what;  // the probe is recording
    // A too-large image length is only a capacity: the image is as long as
    // the block expands to.
    EXPECT_EQ(result, c.imageLength ? 0 : 1) << c.what;
  }
  // An extra count beyond the bytes: the count field is followed by nothing.
  Bytes tune = zabtest::MakeTune(TuneOfVersion(1, 20));
  // The packed length is at 41 and the block starts at 45. The sample count follows the block, and
  // the extra count is 4 bytes after that.
  const size_t extraCountAt = 37 + 8 + U32At(tune, 41) + 4;
  // Setting the top byte turns the count from 1 into 0x40000001. At 4 bytes each that is
  // 0x100000004, which would wrap to 4 in 32 bits and seem to fit the data.
  tune[extraCountAt + 3] = 0x40;
  TuneHandler handler;
  SamplePack pack;
  handler.SetPack(&pack);
  ModuleImage image;
  zabtest::AllocationProbe probe;
  EXPECT_EQ(handler.Import(tune, image), 1);
  EXPECT_LT(probe.Largest(), size_t{1} << 20);
}

TEST_F(TuneFiles, JoinedRecordsCountBothEntriesTowardsTheModulesSize) {
  // A joined sample is as long as both its entries: 4100 records joining a
  // 100-byte head to an entry of 1 MiB rebuild more than 4 GiB, though their
  // heads alone are 400 KiB. Such a tune is refused before any sample is
  // rebuilt, so a broken second record is never reached.
  const std::vector<zabtools::PackEntry> entries = {zabtest::MakeRawEntry(NoiseBytes(100, 44), 8, 1, "head"),
                                                    zabtest::MakeRawEntry(NoiseBytes(1 << 20, 45), 8, 1, "big")};
  zabtest::WritePackFile(dir, "big.dul", {}, entries);
  zabtest::TuneFixture fixture = TuneOfVersion(1, 20);
  fixture.packName = "big.dul";
  // Each record rebuilds 100 + 1048576 = 1048676 bytes, so 4100 of them make 4299571600, just
  // above 4294967296. Counted by heads alone they would come to 410000.
  fixture.records.assign(4100, {0, 100, 10, 3, 1, 100});
  fixture.records[1].transform = 9;
  fixture.extras = {1};
  TuneHandler handler;
  SamplePack pack;
  handler.SetPack(&pack);
  handler.SetSourcePath(dir.File("song.zab"));
  ModuleImage image;
  EXPECT_EQ(handler.Import(zabtest::MakeTune(fixture), image), 1);
  EXPECT_EQ(pack.entry(1).length(), 1u << 20);  // the pack was loaded
  EXPECT_TRUE(image.slots.empty());
}

TEST_F(TuneFiles, ImageThatDoesNotExpandFails) {
  zabtest::TuneFixture fixture = TuneOfVersion(1, 20);
  // The length is the room given to the expansion. Too little fails, since the image has 64 bytes,
  // while too much is accepted, as the huge image length above shows.
  fixture.imageLength = 10;  // shorter than the block expands to
  EXPECT_EQ(Load(fixture), 1);
  Bytes tune = zabtest::MakeTune(TuneOfVersion(1, 20));
  // Offset 45 is the first byte of the packed block: 37 for the header and 8 for the two lengths.
  tune[45] ^= 0xFF;  // damage the block
  tune[46] ^= 0xFF;
  zabtest::WriteFileBytes(dir.File("bad.zab"), tune);
  EXPECT_EQ(converter.LoadFromFile(dir.File("bad.zab")), 1);
}

// ---- Round trip ----

TEST_F(TuneFiles, ModuleComesBackFromItsTune) {
  // Samples that exercise every transform: one of their own, its reverse, a
  // prefix and a reversed suffix holding its peak, a head joined to it, twice
  // its values, silence, and short ones stored as they are.
  Bytes base = LowNoise(1000, 50);
  // Places a peak where both shortened samples hold it: the prefix covers bytes 0 to 599 of the
  // base and the reversed suffix covers 300 to 999.
  base[500] = 0x7F;
  const Bytes reversed(base.rbegin(), base.rend());
  Bytes joined = NoiseBytes(200, 51);
  joined.insert(joined.end(), base.begin(), base.end());
  zabtest::ModFixture fixture;
  fixture.samples = {{"base", base},
                  {"reversed", reversed},
                  {"prefix", Bytes(base.begin(), base.begin() + 600)},
                  {"suffix", Bytes(reversed.begin(), reversed.begin() + 700)},
                  {"joined", joined},
                  {"twice", Scaled(base, 2)},
                  {"silence", Bytes(800, 0)},
                  {"short", NoiseBytes(40, 52)},
                  {"short again", NoiseBytes(40, 52)}};
  const Bytes mod = zabtest::MakeMod(fixture);
  zabtest::WriteFileBytes(dir.File("song.mod"), mod);

  ASSERT_EQ(converter.LoadFromFile(dir.File("song.mod")), 0);
  // The name goes into the tune, so it is set before BuildOutput, and the pack must later be saved
  // under the same name beside the tune.
  converter.SetPackName("songs.dul");
  OutputBuffer tune;
  // Passing true builds a tune and adds the samples to the converter's pack; false, used further
  // down, builds the module.
  ASSERT_EQ(converter.BuildOutput(tune, true), 0);
  Written w = Parse120(tune.data);
  std::vector<SampleTransform> transforms;
  for (const auto& r : w.records) transforms.push_back(r.transform);
  using T = SampleTransform;
  // The seventh is the silent sample, 800 bytes served by a prefix of the 1000-byte base at volume
  // 0. The sixth is the base at volume 200, and the last two are under the 451-byte minimum and
  // are stored whole.
  EXPECT_EQ(transforms, (std::vector<T>{T::Whole, T::Reversed, T::Prefix, T::ReversedSuffix, T::Joined, T::Whole,
                                        T::Prefix, T::Whole, T::Whole}));
  EXPECT_EQ(w.records[5].volume, 200);
  EXPECT_EQ(w.records[6].volume, 0);

  // The pack is written after the tune is built, because building it is what fills the pack with
  // the entries the records name.
  zabtest::WriteCacheAsPack(dir.File("songs.dul"), converter.pack());
  zabtest::WriteFileBytes(dir.File("song.zab"), tune.data);
  // A new converter starts without the writer's image or pack, so what it rebuilds comes from the
  // two files alone.
  TuneConverter reader;
  ASSERT_EQ(reader.LoadFromFile(dir.File("song.zab")), 0);
  EXPECT_EQ(reader.type(), kTypeMod);
  OutputBuffer rebuilt;
  ASSERT_EQ(reader.BuildOutput(rebuilt, false), 0);
  EXPECT_EQ(rebuilt.data, mod);
  // Building again from the held image gives the same module.
  OutputBuffer again;
  ASSERT_EQ(reader.BuildOutput(again, false), 0);
  EXPECT_EQ(again.data, mod);
}

TEST_F(TuneFiles, TruncatedModuleComesBackFromItsTune) {
  zabtest::ModFixture fixture;
  fixture.samples = {{"a", NoiseBytes(1000, 60)}, {"b", NoiseBytes(1000, 61)}, {"c", NoiseBytes(500, 62)}};
  // The module ends 1501 bytes into the sample data: a has its 1000, b keeps 501 and c none. The
  // rebuilt module must end at the same byte although the headers promise more.
  fixture.cutAt = zabtest::ModSampleStart(fixture) + 1501;  // b is cut, c has nothing
  const Bytes mod = zabtest::MakeMod(fixture);
  ASSERT_EQ(converter.LoadFromMemory(mod, kTypeMod), 0);
  converter.SetPackName("main.dul");
  OutputBuffer tune;
  ASSERT_EQ(converter.BuildOutput(tune, true), 0);
  // Replaces the pack of three entries that SetUp wrote under this name.
  zabtest::WriteCacheAsPack(dir.File("main.dul"), converter.pack());
  zabtest::WriteFileBytes(dir.File("cut.zab"), tune.data);
  TuneConverter reader;
  ASSERT_EQ(reader.LoadFromFile(dir.File("cut.zab")), 0);
  OutputBuffer rebuilt;
  ASSERT_EQ(reader.BuildOutput(rebuilt, false), 0);
  EXPECT_EQ(rebuilt.data, mod);
}

TEST_F(TuneFiles, OldTuneWithoutPositionsRebuildsFromTheHeaders) {
  // A 1.11 tune of a MOD records no positions: the MOD headers in the
  // stripped image give them.
  zabtest::ModFixture fixture;
  // The empty sample in the middle has no record, so the second record belongs to the third MOD
  // sample. Matching records to headers has to skip empty samples.
  fixture.samples = {{"a", kEntry0}, {}, {"b", kEntry1}};
  const Bytes mod = zabtest::MakeMod(fixture);
  const uint32_t start = zabtest::ModSampleStart(fixture);
  Bytes stripped(mod.begin(), mod.begin() + start);
  stripped.insert(stripped.end(), {'Z', 'A', 'B', '_', 'Z', 'A', 'B', '_'});
  zabtest::TuneFixture tune;
  tune.major = 1;
  tune.minor = 11;
  tune.packName = "main.dul";
  tune.sourceExtension = ".MOD";
  tune.image = stripped;
  // The fields left out of these records are not stored in a 1.11 tune, which has 8 bytes per
  // record. The positions therefore have to be start and start + 600, worked out from the headers.
  tune.records = {{0, 600}, {1, 300}};
  ASSERT_EQ(Load(tune), 0);
  OutputBuffer rebuilt;
  ASSERT_EQ(converter.BuildOutput(rebuilt, false), 0);
  EXPECT_EQ(rebuilt.data, mod);
}

}  // namespace
}  // namespace zab
