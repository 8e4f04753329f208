// The tune writer: the exact layout the library writes, the ranges and slots
// it refuses, and the writer as the tools run it: the image compressed at the
// best LZO level, and every sample's bytes stored once (whole samples and the
// heads of Joined records alike), with records that still rebuild every
// sample.
#include <gtest/gtest.h>

#include <cstring>

#include "convert/format_table.h"
#include "convert/tune_converter.h"
#include "handler/module_image.h"
#include "lzo/lzo_block.h"
#include "modules/mod_handler.h"
#include "pack/sample_pack.h"
#include "support/module_builders.h"
#include "support/tune_checks.h"
#include "tune/sample_match.h"
#include "tune/tune_format.h"
#include "tune/tune_handler.h"
#include "tune/tune_header.h"

namespace zab {
namespace {

using Bytes = std::vector<uint8_t>;
using zabtest::NoiseBytes;

// The defaults describe 8-bit mono, so a test that only cares about bytes can write {{shortOne}}
// and leave the layout out.
struct Sample {
  Bytes data;
  uint16_t channels = 1;
  uint16_t bits = 8;
};

// A module of a 64-byte header followed by the samples, listed in order.
class Listed : public FormatHandler {
 public:
  // Keeps its own copy of the samples, so the lister stays valid after the caller's vector is
  // gone.
  explicit Listed(const std::vector<Sample>& samples) : samples_(samples) {}
  int32_t Import(std::span<const uint8_t>, ModuleImage&) override { return 1; }
  int32_t Export(OutputBuffer&, const ModuleImage&) override { return 0; }
  // Ignores the module bytes and works out each offset from the sample sizes alone. Samples of 300
  // and 600 bytes are listed at 64 and 364. ImageOf must lay its bytes out the same way, or the
  // list would point at the wrong data.
  int32_t SampleOffsets(std::span<const uint8_t>, SampleOffsetList& list) override {
    uint32_t at = kHeader;
    for (const Sample& s : samples_) {
      const auto length = static_cast<uint32_t>(s.data.size());
      // Bytes in one frame across all channels: 16-bit stereo gives 2 * 2 = 4, so 200 bytes are
      // listed as 50 frames. ImageOf repeats this formula for its slots.
      const uint32_t frameBytes = (s.bits == 8 ? 1u : 2u) * s.channels;
      list.AddEntry(length, at, length / frameBytes, static_cast<uint8_t>(s.channels), static_cast<uint8_t>(s.bits),
                    "", 0);
      at += length;
    }
    return 0;
  }
  static constexpr uint32_t kHeader = 64;

 private:
  std::vector<Sample> samples_;
};

// Builds the in-memory module that Listed describes. The bytes, slots and source lengths follow
// one sample order, because the writer pairs list entries with slots and refuses a module where
// they disagree.
ModuleImage ImageOf(const std::vector<Sample>& samples) {
  ModuleImage image;
  image.type = kTypeMod;
  // The filler must be exactly kHeader bytes long, since Listed places the first sample right
  // behind it.
  image.bytes.assign(Listed::kHeader, 0x5A);
  for (const Sample& s : samples) {
    image.bytes.insert(image.bytes.end(), s.data.begin(), s.data.end());
    SampleSlot& slot = image.slots.emplace_back();
    slot.data = s.data;
    slot.channels = s.channels;
    slot.bits = s.bits;
    slot.frameCount = static_cast<uint32_t>(s.data.size()) / ((s.bits == 8 ? 1u : 2u) * s.channels);
    image.sourceLengths.push_back(static_cast<uint32_t>(s.data.size()));
  }
  return image;
}

// What the writer wrote, read back field by field.
using Written = zabtest::ParsedTune;

// The parser reports a problem as text, with an empty string for none. The check is non-fatal
// because a gtest ASSERT cannot be used in a function that returns a value.
Written Parse120(const Bytes& tune) {
  Written w = zabtest::ParseTune120(tune);
  EXPECT_EQ(w.fault, "");
  return w;
}

// Writes the samples as one tune and proves the result by rebuilding them. The pack belongs to the
// caller and keeps its entries between calls, so a second Write with the same pack shows what gets
// reused.
Written Write(SamplePack& pack, const std::vector<Sample>& samples, const TuneWriterOptions& options) {
  const ModuleImage image = ImageOf(samples);
  Listed lister(samples);
  TuneHandler writer(Formats());
  writer.SetPack(&pack);
  writer.SetWriterOptions(options);
  OutputBuffer out;
  // Passing the lister directly bypasses the format table, so the made-up layout is used although
  // the image says it is a MOD.
  EXPECT_EQ(writer.ExportListedBy(lister, out, image), 0);
  Written w = Parse120(out.data);
  // The loop below indexes the records by sample number, so a wrong count has to end here instead
  // of reading past the end.
  if (w.records.size() != samples.size()) {
    ADD_FAILURE() << w.records.size() << " records for " << samples.size() << " samples";
    return w;
  }
  // Every record rebuilds its sample exactly.
  for (size_t i = 0; i < samples.size(); ++i) {
    SampleBuffer rebuilt;
    const SampleReference& rec = w.records[i];
    // Only the pack and the record's own fields go in. For a Joined record the head is entry
    // packIndex and the tail is the entry named by the parameter.
    EXPECT_EQ(ConvertPackSample(pack, rec.packIndex, rec.transform, rec.parameter, rec.volume, rebuilt), 0);
    EXPECT_EQ(rebuilt.data, samples[i].data) << "sample " << i;
  }
  return w;
}

const TuneWriterOptions kLibrary{};
// The second member turns on storing equal bytes once; the first picks the compression level of
// the image.
const TuneWriterOptions kTools{LzoLevel::Best, true};

TEST(TuneWriterOptions, ShortSamplesAndJoinedHeadsAreStoredOnce) {
  const Bytes shortOne = NoiseBytes(300, 1);
  const Bytes tail = NoiseBytes(600, 2);
  Bytes joined = shortOne;
  joined.insert(joined.end(), tail.begin(), tail.end());
  // The short sample twice, the entry a Joined record ends in, and a sample
  // that is the short one followed by that entry: its head is the short one.
  const std::vector<Sample> samples = {{shortOne}, {shortOne}, {tail}, {joined}, {joined}};

  SamplePack library;
  Written asLibrary = Write(library, samples, kLibrary);
  // The tail is the fifth entry. It is stored a single time because both joined samples refer to
  // it and add only their 300-byte heads.
  EXPECT_EQ(library.count(), 5u);  // both short ones and both heads added

  SamplePack tools;
  Written asTools = Write(tools, samples, kTools);
  // Fatal, because entries 0 and 1 are read next.
  ASSERT_EQ(tools.count(), 2u);
  EXPECT_EQ(tools.entry(0).data, shortOne);
  EXPECT_EQ(tools.entry(1).data, tail);
  EXPECT_EQ(asTools.records[1].packIndex, 0u);
  EXPECT_EQ(asTools.records[1].transform, SampleTransform::Whole);
  for (size_t i : {size_t{3}, size_t{4}}) {
    EXPECT_EQ(asTools.records[i].packIndex, 0u);
    EXPECT_EQ(asTools.records[i].transform, SampleTransform::Joined);
    // The parameter is the pack index of the tail, which was the second entry added. The head is
    // entry 0, shared with the plain short samples.
    EXPECT_EQ(asTools.records[i].parameter, 1u);
  }
  // The same module again adds nothing.
  Write(tools, samples, kTools);
  EXPECT_EQ(tools.count(), 2u);
}

TEST(TuneWriterOptions, OnlyTheSameChannelsAndBitsAreShared) {
  const Bytes bytes = NoiseBytes(200, 3);
  // The same 200 bytes under four layouts, with the first layout repeated at the end. 200 divides
  // by the largest frame of 4 bytes, so every layout holds whole frames.
  const std::vector<Sample> samples = {{bytes, 1, 8}, {bytes, 1, 16}, {bytes, 2, 8}, {bytes, 2, 16}, {bytes, 1, 8}};
  SamplePack pack;
  Written w = Write(pack, samples, kTools);
  EXPECT_EQ(pack.count(), 4u);
  // The fifth sample agrees with the first in bytes, channels and bits, so it takes entry 0 and
  // the count stays at 4.
  EXPECT_EQ(w.records[4].packIndex, 0u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(w.records[i].packIndex, i);
}

TEST(TuneWriterOptions, TheBestLevelGivesTheSameImageSmaller) {
  std::vector<Sample> samples = {{NoiseBytes(1000, 5)}};
  // Each write gets an empty pack, so the two runs start from the same state and differ only in
  // their options.
  SamplePack fastPack, bestPack;
  Written fast = Write(fastPack, samples, kLibrary);
  Written best = Write(bestPack, samples, kTools);
  EXPECT_EQ(best.image, fast.image);
  // Equal lengths are accepted, since a stronger search need not find anything shorter in such a
  // small image.
  EXPECT_LE(best.packedLength, fast.packedLength);
}

TEST(TuneWriterOptions, AddedEntriesCarryTheWholeSamplesSignature) {
  const Bytes tail = NoiseBytes(600, 6);
  Bytes joined = NoiseBytes(300, 7);
  joined.insert(joined.end(), tail.begin(), tail.end());
  SamplePack pack;
  Write(pack, {{tail}, {joined}}, kTools);
  ASSERT_EQ(pack.count(), 2u);
  // Entry 1 holds just the 300-byte head, yet its signature is taken over all 900 bytes of the
  // joined sample, at one byte per frame.
  const auto signature = ComputeSignature(joined, 1, 8, static_cast<uint32_t>(joined.size()));
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), pack.entry(1).Signature().begin()));
}

// ---- The library's writer, byte by byte ----

Written WriteTune(SamplePack& pack, const Bytes& module, const std::string& packName = "") {
  TuneConverter converter;
  ModuleImage image;
  ModHandler mod;
  EXPECT_EQ(mod.Import(module, image), 0);
  // Export finds the handler that lists the samples through this type, so it must be set before
  // the call.
  image.type = kTypeMod;
  // No writer options are set, so these tests see the writer's own defaults.
  TuneHandler writer(Formats());
  writer.SetPack(&pack);
  writer.SetPackPath(packName);
  OutputBuffer out;
  EXPECT_EQ(writer.Export(out, image), 0);
  return Parse120(out.data);
}

TEST(TuneWriter, ExactLayout) {
  zabtest::ModFixture fixture;
  // The empty sample sits between two filled ones to show that it gets no record and no marker,
  // and that the third sample becomes record 1.
  fixture.samples = {{"long", NoiseBytes(600, 20)}, {}, {"short", NoiseBytes(10, 21)}};
  const Bytes mod = zabtest::MakeMod(fixture);
  const uint32_t start = zabtest::ModSampleStart(fixture);
  SamplePack pack;
  Written w = WriteTune(pack, mod, "songs.dul");

  Bytes header = {'Z', 'A', 'B', '1', 0x01, 0x14};
  // The name field is 26 bytes and zero-filled behind the 9 characters. With 6 bytes before it and
  // the 5-byte extension field after it, the compared part is 37 bytes.
  Bytes name(26, 0);
  std::memcpy(name.data(), "songs.dul", 9);
  header.insert(header.end(), name.begin(), name.end());
  header.insert(header.end(), {'.', 'M', 'O', 'D', 0});
  EXPECT_EQ(Bytes(w.tune.begin(), w.tune.begin() + 37), header);

  Bytes marked(mod.begin(), mod.begin() + start);
  // Each stored sample leaves a 4-byte marker where its data was. Two samples follow each other
  // directly here, so the markers do too.
  marked.insert(marked.end(), {'Z', 'A', 'B', '_', 'Z', 'A', 'B', '_'});
  EXPECT_EQ(w.image, marked);
  // The markers' size minus the data's size: -596 for the first and -6 for the second, -602 in
  // all.
  EXPECT_EQ(w.sizeDelta, (4 - 600) + (4 - 10));
  EXPECT_TRUE(w.extras.empty());
  ASSERT_EQ(w.sampleCount, 2u);
  EXPECT_EQ(w.records[0].packIndex, 0u);
  EXPECT_EQ(w.records[0].sourceLength, 600u);
  EXPECT_EQ(w.records[0].position, start);
  EXPECT_EQ(w.records[1].packIndex, 1u);
  EXPECT_EQ(w.records[1].sourceLength, 10u);
  // Positions count in the source module, not in the shortened image, so the second one lies 600
  // bytes on and not 4.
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
  // Bytes 6 to 31 are the name field. A name that fills it has no closing zero, so a reader must
  // stop at 26 characters.
  EXPECT_EQ(std::string(w.tune.begin() + 6, w.tune.begin() + 32), "abcdefghijklmnopqrstuvwxyz");
}

TEST(TuneWriter, ModuleWithoutSamples) {
  const Bytes mod = zabtest::MakeMod({});
  SamplePack pack;
  Written w = WriteTune(pack, mod);
  // With nothing to cut, the image is the module itself, without any marker.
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
  // 600 bytes go and a 4-byte marker comes in, which makes the image 596 bytes shorter.
  EXPECT_EQ(w.image.size(), mod.size() - 596);
  EXPECT_EQ(w.sizeDelta, -596);
}

TEST(TuneWriter, RepeatedLongSampleIsStoredOnce) {
  // The two lengths lie on either side of the limit: by default a repeated sample of 450 bytes is
  // added again, while a longer one is matched against the pack.
  const Bytes longSample = NoiseBytes(451, 23);
  const Bytes shortSample = NoiseBytes(450, 24);
  zabtest::ModFixture fixture;
  fixture.samples = {{"a", longSample}, {"b", shortSample}, {"c", longSample}, {"d", shortSample}};
  // Word counts are even: make the long one 452 bytes.
  fixture.samples[0].data.push_back(1);
  // Both copies need the same extra byte, or they would no longer match.
  fixture.samples[2].data.push_back(1);
  SamplePack pack;
  Written w = WriteTune(pack, zabtest::MakeMod(fixture));
  ASSERT_EQ(w.sampleCount, 4u);
  EXPECT_EQ(w.records[0].packIndex, 0u);
  EXPECT_EQ(w.records[1].packIndex, 1u);
  EXPECT_EQ(w.records[2].packIndex, 0u);  // matched
  EXPECT_EQ(w.records[2].transform, SampleTransform::Whole);
  EXPECT_EQ(w.records[2].volume, 100);
  // The index is 2 and not 3 because the matched third sample added no entry.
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
  // The first run filled entries 0 to 2. The second matches the 1000 and 700 byte samples and adds
  // only the 100-byte one again, as entry 3.
  EXPECT_EQ(second.records[1].packIndex, 3u);
  EXPECT_EQ(pack.count(), 4u);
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
  EXPECT_EQ(w.records[1].packIndex, 1u);
  EXPECT_EQ(w.records[1].transform, SampleTransform::Joined);
  EXPECT_EQ(w.records[1].parameter, 0u);
  EXPECT_EQ(w.records[1].volume, 100);
  // The record gives the length of the whole sample, 200 + 500, although its own entry holds only
  // the 200-byte head.
  EXPECT_EQ(w.records[1].sourceLength, 700u);
  // The tune also lists the entries that Joined records end in; here that is entry 0, the tail.
  EXPECT_EQ(w.extras, (std::vector<uint32_t>{0}));
  ASSERT_EQ(pack.count(), 2u);
  EXPECT_EQ(pack.entry(1).data, Bytes(joined.begin(), joined.begin() + 200));
  EXPECT_EQ(pack.entry(1).Name(), "joined");
}

// Lists whatever ranges the test gives, for the writer's range checks.
class ListedRanges : public FormatHandler {
 public:
  explicit ListedRanges(std::vector<std::pair<uint32_t, uint32_t>> ranges) : ranges_(std::move(ranges)) {}
  int32_t Import(std::span<const uint8_t>, ModuleImage&) override { return 1; }
  int32_t Export(OutputBuffer&, const ModuleImage&) override { return 0; }
  int32_t SampleOffsets(std::span<const uint8_t>, SampleOffsetList& list) override {
    // The pairs hold offset then length, while AddEntry takes the length first. Each range is
    // 8-bit mono, so its frame count equals its length.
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
    // Kept apart from the ranges so that the last two cases can make the counts disagree.
    size_t slots;
  };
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
    // The bounds in the cases are set against these 1000 bytes: 995 + 10 ends at 1005, and 1200
    // starts beyond them.
    image.bytes = NoiseBytes(1000, 30);
    for (size_t i = 0; i < c.slots; ++i) {
      SampleSlot slot;
      slot.data.assign(10, 0);
      image.slots.push_back(slot);
      image.sourceLengths.push_back(10);
    }
    SamplePack pack;
    TuneHandler writer(Formats());
    writer.SetPack(&pack);
    ListedRanges source(c.ranges);
    OutputBuffer out;
    EXPECT_EQ(writer.ExportListedBy(source, out, image), 1) << c.what;
    EXPECT_TRUE(out.data.empty()) << c.what;
    // A refusal must leave the pack untouched. In the "past the end" case the first range is good,
    // so every range has to be checked before any sample is stored.
    EXPECT_EQ(pack.count(), 0u) << c.what;
  }
}

TEST(TuneWriter, RefusesSlotsThatDifferFromTheList) {
  ModuleImage image;
  image.type = kTypeMod;
  image.bytes = NoiseBytes(1000, 31);
  SampleSlot slot;
  // The slot has 12 bytes but the list below says 10. The range itself fits the module, so the
  // length is what gets it refused.
  slot.data.assign(12, 0);
  image.slots.push_back(slot);
  image.sourceLengths.push_back(12);
  SamplePack pack;
  TuneHandler writer(Formats());
  writer.SetPack(&pack);
  ListedRanges source({{100, 10}});
  OutputBuffer out;
  EXPECT_EQ(writer.ExportListedBy(source, out, image), 1);
}

// The image and the lister each call this. NoiseBytes returns the same bytes for the same size and
// seed, so both describe one module.
std::vector<Sample> OneSample() { return {{NoiseBytes(300, 41)}}; }
std::unique_ptr<FormatHandler> MakeOneSampleLister() { return std::make_unique<Listed>(OneSample()); }

// The tune handler names the source format and lists its samples with the
// handler of the table it is given, not the library's own.
TEST(TuneWriter, NamesAndListsTheSourceThroughItsTable) {
  // The extension differs from the library's ".MOD" for this type, so finding ".AMF" in the header
  // shows that the given table was used.
  const FormatRow rows[] = {{kTypeMod, FormatKind::Module, ".AMF", "Test Module", MakeOneSampleLister}};
  const FormatTable table(rows);
  ModuleImage image = ImageOf(OneSample());
  SamplePack pack;
  TuneHandler writer(table);
  writer.SetPack(&pack);
  OutputBuffer out;
  ASSERT_EQ(writer.Export(out, image), 0);
  EXPECT_EQ(Parse120(out.data).records.size(), 1u);
  ByteReader reader(out.data);
  TuneHeader header;
  ASSERT_EQ(ReadTuneHeader(reader, table, header), TuneFault::None);
  EXPECT_EQ(header.sourceExtension, ".AMF");
  EXPECT_EQ(header.sourceType, kTypeMod);
  // A fresh reader is needed because the first one has already moved past the header.
  ByteReader again(out.data);
  ASSERT_EQ(ReadTuneHeader(again, Formats(), header), TuneFault::None);
  // An extension the table does not know is no fault: the header still reads, and only the type
  // comes back as unknown.
  EXPECT_EQ(header.sourceType, kTypeUnknown);
  // A format the table has no row for has no handler to list its samples.
  image.type = kTypeXm;
  // The buffer still holds the tune written above, so this also checks that a failed export
  // empties it.
  EXPECT_EQ(writer.Export(out, image), 1);
  EXPECT_TRUE(out.data.empty());
}

TEST(TuneWriter, FormatsWithoutASampleListFail) {
  for (ModuleType type : {kTypeZab, kTypeZal, ModuleType{6}, kTypeUnknown}) {
    // The image has no slots, which is no error in itself, as a MOD without samples is written.
    // The refusal therefore comes from the type.
    ModuleImage image;
    image.type = type;
    image.bytes = NoiseBytes(100, 32);
    SamplePack pack;
    TuneHandler writer(Formats());
    writer.SetPack(&pack);
    OutputBuffer out;
    EXPECT_EQ(writer.Export(out, image), 1) << int(type);
    EXPECT_TRUE(out.data.empty());
  }
}

}  // namespace
}  // namespace zab
