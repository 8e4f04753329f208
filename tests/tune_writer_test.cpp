// The tune writer as the tools run it: the image compressed at the best LZO
// level, and every sample's bytes stored once (whole samples and the heads
// of Joined records alike), with records that still rebuild every sample.
#include <gtest/gtest.h>

#include "convert/format_handler.h"
#include "convert/module_image.h"
#include "lzo/lzo_block.h"
#include "pack/sample_pack.h"
#include "stream/byte_reader.h"
#include "support/module_builders.h"
#include "tune/sample_match.h"
#include "tune/tune_format.h"
#include "tune/tune_handler.h"

namespace zab {
namespace {

using Bytes = std::vector<uint8_t>;
using zabtest::NoiseBytes;

struct Sample {
  Bytes data;
  uint16_t channels = 1;
  uint16_t bits = 8;
};

// A module of a 64-byte header followed by the samples, listed in order.
class Listed : public FormatHandler {
 public:
  explicit Listed(const std::vector<Sample>& samples) : samples_(samples) {}
  int32_t Import(std::span<const uint8_t>, ModuleImage&) override { return 1; }
  int32_t Export(OutputBuffer&, const ModuleImage&) override { return 0; }
  int32_t SampleOffsets(std::span<const uint8_t>, SampleOffsetList& list) override {
    uint32_t at = kHeader;
    for (const Sample& s : samples_) {
      const auto length = static_cast<uint32_t>(s.data.size());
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

ModuleImage ImageOf(const std::vector<Sample>& samples) {
  ModuleImage image;
  image.type = kTypeMod;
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

struct Written {
  uint32_t packedLength = 0;
  Bytes image;
  std::vector<SampleReference> records;
};

Written Write(SamplePack& pack, const std::vector<Sample>& samples, const TuneWriterOptions& options) {
  const ModuleImage image = ImageOf(samples);
  Listed lister(samples);
  TuneHandler writer;
  writer.SetPack(&pack);
  writer.SetWriterOptions(options);
  OutputBuffer out;
  EXPECT_EQ(writer.ExportListedBy(lister, out, image), 0);
  Written w;
  ByteReader r(out.data);
  r.Skip(4 + 2 + 26 + 5);
  const uint32_t imageLength = r.U32LE();
  w.packedLength = r.U32LE();
  auto packed = r.Bytes(w.packedLength);
  EXPECT_EQ(LzoExpand(packed.data(), w.packedLength, imageLength, &w.image, nullptr), kLzoOk);
  w.records.resize(r.U32LE());
  r.Skip(uint64_t{r.U32LE()} * 4 + 4);
  for (SampleReference& rec : w.records) {
    rec.packIndex = r.U32LE();
    rec.sourceLength = r.U32LE();
    rec.position = r.U32LE();
    rec.transform = static_cast<SampleTransform>(r.U8());
    rec.parameter = r.U32LE();
    rec.volume = r.U8();
  }
  EXPECT_TRUE(r.Ok());
  // Every record rebuilds its sample exactly.
  for (size_t i = 0; i < samples.size(); ++i) {
    SampleBuffer rebuilt;
    const SampleReference& rec = w.records[i];
    EXPECT_EQ(ConvertPackSample(pack, rec.packIndex, rec.transform, rec.parameter, rec.volume, rebuilt), 0);
    EXPECT_EQ(rebuilt.data, samples[i].data) << "sample " << i;
  }
  return w;
}

const TuneWriterOptions kLibrary{};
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
  EXPECT_EQ(library.count(), 5u);  // both short ones and both heads added

  SamplePack tools;
  Written asTools = Write(tools, samples, kTools);
  ASSERT_EQ(tools.count(), 2u);
  EXPECT_EQ(tools.entry(0).data, shortOne);
  EXPECT_EQ(tools.entry(1).data, tail);
  EXPECT_EQ(asTools.records[1].packIndex, 0u);
  EXPECT_EQ(asTools.records[1].transform, SampleTransform::Whole);
  for (size_t i : {3, 4}) {
    EXPECT_EQ(asTools.records[i].packIndex, 0u);
    EXPECT_EQ(asTools.records[i].transform, SampleTransform::Joined);
    EXPECT_EQ(asTools.records[i].parameter, 1u);
  }
  // The same module again adds nothing.
  Write(tools, samples, kTools);
  EXPECT_EQ(tools.count(), 2u);
}

TEST(TuneWriterOptions, OnlyTheSameChannelsAndBitsAreShared) {
  const Bytes bytes = NoiseBytes(200, 3);
  const std::vector<Sample> samples = {{bytes, 1, 8}, {bytes, 1, 16}, {bytes, 2, 8}, {bytes, 2, 16}, {bytes, 1, 8}};
  SamplePack pack;
  Written w = Write(pack, samples, kTools);
  EXPECT_EQ(pack.count(), 4u);
  EXPECT_EQ(w.records[4].packIndex, 0u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(w.records[i].packIndex, i);
}

TEST(TuneWriterOptions, TheBestLevelGivesTheSameImageSmaller) {
  std::vector<Sample> samples = {{NoiseBytes(1000, 5)}};
  SamplePack fastPack, bestPack;
  Written fast = Write(fastPack, samples, kLibrary);
  Written best = Write(bestPack, samples, kTools);
  EXPECT_EQ(best.image, fast.image);
  EXPECT_LE(best.packedLength, fast.packedLength);
}

TEST(TuneWriterOptions, AddedEntriesCarryTheWholeSamplesSignature) {
  const Bytes tail = NoiseBytes(600, 6);
  Bytes joined = NoiseBytes(300, 7);
  joined.insert(joined.end(), tail.begin(), tail.end());
  SamplePack pack;
  Write(pack, {{tail}, {joined}}, kTools);
  ASSERT_EQ(pack.count(), 2u);
  const auto signature = ComputeSignature(joined, 1, 8, static_cast<uint32_t>(joined.size()));
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), pack.entry(1).Signature().begin()));
}

}  // namespace
}  // namespace zab
