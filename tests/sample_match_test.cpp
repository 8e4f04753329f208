// Samples rebuilt from pack entries (every transform at a volume) and the
// search that finds the entry and transform a sample can be rebuilt from.
#include <gtest/gtest.h>

#include "pack/sample_pack.h"
#include "support/bytes.h"
#include "support/module_builders.h"
#include "support/tune_checks.h"
#include "tune/sample_match.h"
#include "tune/tune_format.h"

namespace zab {
namespace {

using Bytes = std::vector<uint8_t>;
using zabtest::LowNoise;
using zabtest::NoiseBytes;
using zabtest::Scaled;

// Checks both directions between a sample and a pack entry. ConvertPackSample builds a sample from
// an entry, a transform, a parameter and a volume, while FindInPack and MatchPackSample search for
// those four from the sample's bytes. Conversion is checked against literal bytes, the search
// against generated data longer than 450 bytes, because shorter samples are not matched.
// ExpectRebuilds joins the two halves by feeding a reported match back to the converter and
// comparing the bytes. The order of the Add calls in a test settles the indices it expects.
const std::array<uint8_t, kSignatureBytes> kNoSignature{};

// Returns the index Append hands out, counting from zero in the order of the calls. Bits come
// before channels here but after them in Append, so a swapped pair would compile without
// complaint.
uint32_t Add(SamplePack& pack, const Bytes& data, uint16_t bits = 8, uint16_t channels = 1) {
  return pack.Append(data, channels, bits, kKindRaw, 0, kNoSignature);
}

// ---- ConvertPackSample ----

TEST(ConvertPackSample, TransformsAtAVolume) {
  // Volume is a percentage: 100 leaves the values as they are.
  struct Case {
    const char* what;
    Bytes entry;
    uint16_t bits;
    SampleTransform transform;
    // For Prefix and ReversedSuffix this is the length of the result in bytes, even for 16-bit
    // entries. Whole and Reversed rows pass 0.
    uint32_t parameter;
    uint8_t volume;
    Bytes expected;
  };
  // Values are scaled as unsigned numbers, rounded down, and keep their low bits. At 50, 0xFF is
  // 255 * 50 / 100 = 127, or 0x7F; at 200, 0x90 becomes 0x120 and leaves 0x20. The 16-bit rows are
  // little-endian, so {0, 2} is 512 and halves to 256, {0, 1}. Reversing 16-bit data swaps whole
  // values and not their bytes; an odd last byte comes out as zero, and the length stays.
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
    // A filler at index 0 moves the tested entry to index 1, so a conversion that took the first
    // entry regardless of the index would fail.
    Add(pack, {9});
    uint32_t index = Add(pack, c.entry, c.bits);
    SampleBuffer out;
    ASSERT_EQ(ConvertPackSample(pack, index, c.transform, c.parameter, c.volume, out), 0) << c.what;
    EXPECT_EQ(out.data, c.expected) << c.what;
    EXPECT_EQ(out.bits, c.bits) << c.what;
  }
}

// The index names the head and the parameter names the entry that follows it. At volume 50 the
// head's 0x10 and 0x20 stay, while 0x80 and 0xFF become 0x40 and 0x7F.
TEST(ConvertPackSample, JoinedScalesOnlyTheSecondEntry) {
  SamplePack pack;
  uint32_t head = Add(pack, {0x10, 0x20});
  uint32_t second = Add(pack, {0x80, 0xFF});
  SampleBuffer out;
  ASSERT_EQ(ConvertPackSample(pack, head, SampleTransform::Joined, second, 50, out), 0);
  EXPECT_EQ(out.data, (Bytes{0x10, 0x20, 0x40, 0x7F}));
}

TEST(ConvertPackSample, JoinedWritesTheSecondEntryAtTheFirstOnesWidth) {
  SamplePack pack;
  uint32_t head = Add(pack, {1, 2}, 16);
  uint32_t narrow = Add(pack, {3, 4, 5}, 8);
  SampleBuffer out;
  // The result is 2 + 3 bytes long, the sum of both entries in bytes. The 8-bit value 3 widens to
  // the two bytes 3 and 0, which leaves one byte of room: too little for the 4, so it stays zero.
  ASSERT_EQ(ConvertPackSample(pack, head, SampleTransform::Joined, narrow, 100, out), 0);
  // Three bytes of room hold one 16-bit value; nothing is written past them.
  EXPECT_EQ(out.data, (Bytes{1, 2, 3, 0, 0}));
}

TEST(ConvertPackSample, CopiesTheEntrysAttributes) {
  SamplePack pack;
  uint32_t i = pack.Append(Bytes{1, 2, 3, 4}, 2, 16, 0, 22050, kNoSignature);
  SampleBuffer out;
  ASSERT_EQ(ConvertPackSample(pack, i, SampleTransform::Whole, 0, 100, out), 0);
  EXPECT_EQ(out.channels, 2);
  EXPECT_EQ(out.bits, 16);
  EXPECT_EQ(out.rate, 22050u);
  EXPECT_EQ(out.kind, 0);
  // The entry was appended and not read from a pack, so there is no size in a file to report.
  EXPECT_EQ(out.fileSize, 0u);
}

TEST(ConvertPackSample, RefusesWhatCannotBeBuilt) {
  SamplePack pack;
  Add(pack, {1, 2, 3, 4});
  Add(pack, {});
  struct Case {
    const char* what;
    uint32_t index;
    // Held as a plain number so that the table can name values outside the enumeration, such as 5
    // and 255. Of the valid ones it uses 2 for Prefix, 3 for Joined and 4 for ReversedSuffix.
    uint8_t transform;
    uint32_t parameter;
  };
  // Entry 0 has four bytes and entry 1 has none. Index 2 is therefore the first one past the
  // count, and a length of 5 is one byte more than entry 0 can give.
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
    EXPECT_TRUE(out.data.empty()) << c.what;
  }
  // An empty entry is refused as the second half of a join, yet converts by itself with result 0
  // and no data. Callers have to tell failure from an empty sample by the result, not by the
  // buffer.
  SampleBuffer empty;
  EXPECT_EQ(ConvertPackSample(pack, 1, SampleTransform::Whole, 0, 100, empty), 0);
  EXPECT_TRUE(empty.data.empty());
}

// ---- FindInPack and MatchPackSample ----

// Whatever FindInPack reports must rebuild the sample exactly.
void ExpectRebuilds(SamplePack& pack, const Bytes& sample, const PackMatch& match, uint16_t bits = 8) {
  // A failed ASSERT in a helper leaves just the helper; the calling test runs on.
  ASSERT_TRUE(match.matched);
  uint32_t index = match.index;
  // A Joined match names the entry the sample ends in, but the converter wants the head as its
  // index. The front of the sample is therefore cut off and appended as an entry of its own: 800
  // bytes ending in a 500-byte entry give a 300-byte head. This grows the caller's pack, and it
  // needs the matched entry to be no longer than the sample.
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
  const Bytes short450(long451.begin(), long451.end() - 1);
  Add(pack, short450);
  Add(pack, long451);
  // Entry 0 is an exact copy of this sample, so its length alone is what rules it out.
  EXPECT_FALSE(FindInPack(pack, short450, 1, 8).matched);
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
  // Appends exactly kNoMatch fillers, so that the next entry receives that very number as its
  // index. A caller that compared the index with kNoMatch would take this hit for a miss; the
  // matched flag has to decide.
  for (uint32_t i = 0; i < kNoMatch; ++i) Add(pack, {1});
  const Bytes s = NoiseBytes(500, 4);
  ASSERT_EQ(Add(pack, s), kNoMatch);
  PackMatch m = FindInPack(pack, s, 1, 8);
  EXPECT_TRUE(m.matched);
  EXPECT_EQ(m.index, kNoMatch);
}

TEST(FindInPack, TransformsOfOneEntry) {
  const Bytes entry = NoiseBytes(1000, 5);
  // A cut that leaves out the entry's largest byte is not found, so both cuts below must reach
  // this position. With several equal peaks, this is the first of them.
  const size_t peakAt = static_cast<size_t>(std::max_element(entry.begin(), entry.end()) - entry.begin());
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
  // A cut as long as the entry would be reported as Whole or Reversed, so it is left out here and
  // the count check below stops the test.
  if (prefixLength < entry.size())
    cases.push_back({"prefix", zabtest::FirstBytes(entry, prefixLength), SampleTransform::Prefix,
                     static_cast<uint32_t>(prefixLength)});
  // Counted from the end, entry.size() - peakAt bytes reach back just far enough to include the
  // peak. With the peak at 300 of 1000 that is 700 bytes; with it at 900 the minimum of 600
  // applies.
  size_t suffixLength = std::max<size_t>(entry.size() - peakAt, 600);
  if (suffixLength < entry.size())
    cases.push_back({"reversed suffix", zabtest::FirstBytes(reversed, suffixLength),
                     SampleTransform::ReversedSuffix, static_cast<uint32_t>(suffixLength)});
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
  // The peak lies beyond the 800 bytes of the sample. Those bytes equal the start of the entry,
  // and still there is no match.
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
  EXPECT_EQ(m.index, 1u);
  EXPECT_EQ(m.transform, SampleTransform::Joined);
  // For a join the parameter repeats the index of the entry at the end; the match says nothing
  // about where the front comes from.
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
  // Values up to 63 give at most 189 when tripled, which still fits a byte. The miss is then due
  // to the volume limit and not to wrapped values.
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
  // At volume 0 a noise entry turns into zeros, so silence is matched by length: the same length
  // is Whole, a shorter one Prefix, and 900 zeros are 300 of head followed by the 600-byte entry.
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
  // An entry that is silent already needs no scaling, so the volume is 100 here and not the 0 that
  // a noise entry gets.
  EXPECT_EQ(m.volume, 100);
  ExpectRebuilds(pack, silence, m);
  EXPECT_TRUE(FindInPack(pack, Bytes(600, 0), 1, 8).matched);
  EXPECT_FALSE(FindInPack(pack, NoiseBytes(700, 13), 1, 8).matched);
  // One byte of value 1 among 700 is enough to rule the silent entry out, as no volume turns zeros
  // into it.
  Bytes nearlySilent(700, 0);
  nearlySilent[3] = 1;
  EXPECT_FALSE(FindInPack(pack, nearlySilent, 1, 8).matched);
}

TEST(MatchPackSample, ChannelsAndWidthsMustAgree) {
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
  // The bytes are the same in every row, so the formats alone decide. FindInPack searches the
  // pack, MatchPackSample judges the one entry it is given, and the two have to agree.
  for (const Case& c : cases) {
    SamplePack pack;
    pack.Append(data, c.entryChannels, c.entryBits, kKindRaw, 0, kNoSignature);
    EXPECT_EQ(FindInPack(pack, data, c.sampleChannels, c.sampleBits).matched, c.matches) << c.what;
    EXPECT_EQ(MatchPackSample(data, c.sampleChannels, c.sampleBits, pack.entry(0), 0).has_value(), c.matches)
        << c.what;
  }
}

TEST(MatchPackSample, StereoNeedsIdenticalBytes) {
  const Bytes entry = NoiseBytes(1000, 15);
  SamplePack pack;
  pack.Append(entry, 2, 8, kKindRaw, 0, kNoSignature);
  // A mono sample may be a prefix of its entry; for stereo the same 800-byte cut is no match, and
  // neither is a change of one bit in the last byte.
  EXPECT_FALSE(FindInPack(pack, Bytes(entry.begin(), entry.begin() + 800), 2, 8).matched);
  Bytes changed = entry;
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
  Bytes even(odd.begin(), odd.end() - 1);
  SamplePack evenPack;
  Add(evenPack, even, 16);
  EXPECT_TRUE(FindInPack(evenPack, even, 1, 16).matched);
  // The first 900 bytes agree with the entry, but the sample is still refused for the half value
  // at its end.
  EXPECT_FALSE(FindInPack(evenPack, odd, 1, 16).matched);
}

}  // namespace
}  // namespace zab
