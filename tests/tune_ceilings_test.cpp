// The readers' ceilings as the writers apply them: the arithmetic the encoder
// refuses a module by is the one the tune reader refuses its tune by, at and
// one past each ceiling (lowered, so the inputs stay small).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/format_table.h"
#include "convert/tune_converter.h"
#include "stream/byte_stream.h"
#include "support/files.h"
#include "support/module_builders.h"
#include "tune/tune_ceilings.h"

namespace {

using zab::Ceiling;
using zab::CeilingExcess;
using zab::ReaderCeilings;

struct Written {
  std::vector<uint8_t> module;
  std::vector<uint8_t> tune;
};

// A MOD of two distinct samples and a copy of the first, encoded into the
// converter's cache: the tune names the first entry twice.
Written EncodeSong(zab::TuneConverter& converter) {
  zabtest::ModFixture fixture;
  fixture.samples.emplace_back("lead", zabtest::NoiseBytes(2000, 5));
  fixture.samples.emplace_back("bass", zabtest::NoiseBytes(900, 6));
  fixture.samples.emplace_back("lead again", zabtest::NoiseBytes(2000, 5));
  Written w;
  w.module = zabtest::MakeMod(fixture);
  zab::OutputBuffer output;
  EXPECT_EQ(converter.LoadFromMemory(w.module, zab::kTypeMod), 0);
  EXPECT_EQ(converter.BuildOutput(output, true), 0);
  w.tune = output.data;
  return w;
}

TEST(TuneCeilings, TheWritersArithmeticIsTheReadersAtAndPastEachCeiling) {
  zab::TuneConverter writer;
  const Written song = EncodeSong(writer);
  const zab::SamplePack& pack = writer.pack();
  ASSERT_EQ(pack.count(), 2u) << "the repeated sample is stored once";
  zabtest::TempDir dir;
  const std::string packPath = dir.File("song.dul");
  zabtest::WriteCacheAsPack(packPath, pack);

  // What the tune asks for, as the reader counts it: the image plus every
  // named entry once per mention; and its entries' PCM once each.
  const CeilingExcess measured = zab::TuneCeilingExcess(zab::Formats(), pack, song.tune, true, ReaderCeilings{0, 0, 0});
  ASSERT_EQ(measured.ceiling, Ceiling::Entries);
  const uint64_t rebuilt = zab::TuneCeilingExcess(zab::Formats(), pack, song.tune, false, ReaderCeilings{2, 0, 0}).asked;
  const uint64_t grown = zab::TuneCeilingExcess(zab::Formats(), pack, song.tune, true, ReaderCeilings{2, rebuilt, 0}).asked;
  EXPECT_EQ(grown, 2000u + 900u);
  EXPECT_GT(rebuilt, 2000u + 900u + 2000u);

  struct Case {
    const char* what;
    ReaderCeilings ceilings;
    Ceiling expected;
  };
  const Case cases[] = {
      {"at every ceiling", {2, rebuilt, grown}, Ceiling::None},
      {"one entry past", {1, rebuilt, grown}, Ceiling::Entries},
      {"one byte past the rebuilt module", {2, rebuilt - 1, grown}, Ceiling::RebuiltModule},
      {"one byte past the load's growth", {2, rebuilt, grown - 1}, Ceiling::LoadGrowth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CeilingExcess excess = zab::TuneCeilingExcess(zab::Formats(), pack, song.tune, true, c.ceilings);
    EXPECT_EQ(excess.ceiling, c.expected);
    if (c.expected != Ceiling::None) {
      EXPECT_EQ(excess.asked, excess.limit + 1);
    }
    // Raw entries grow nothing: the growth ceiling does not apply to them.
    if (c.expected == Ceiling::LoadGrowth) {
      EXPECT_FALSE(zab::TuneCeilingExcess(zab::Formats(), pack, song.tune, false, c.ceilings).passed());
    }

    // The reader, held to the same rebuilt-module ceiling, reads what the
    // writer lets through and refuses what it refuses.
    zab::TuneConverter reader;
    reader.SetRebuildCeiling(c.ceilings.rebuilt);
    auto stream = zab::ByteStream::OpenFileReader(packPath);
    ASSERT_TRUE(stream);
    reader.SetPackStream(stream.get());
    const bool reads = reader.LoadFromMemory(song.tune, zab::kTypeZal) == 0;
    EXPECT_EQ(reads, c.expected != Ceiling::RebuiltModule);
    if (reads) {
      zab::OutputBuffer module;
      ASSERT_EQ(reader.BuildOutput(module, false), 0);
      EXPECT_EQ(module.data, song.module);
    } else {
      EXPECT_EQ(reader.asked(), rebuilt);
    }
  }
}

TEST(TuneCeilings, AModuleIsRefusedFromItsSizeAndSampleCountBeforeItIsEncoded) {
  struct Case {
    const char* what;
    uint32_t entries, samples;
    uint64_t moduleBytes;
    Ceiling expected;
    uint64_t asked;
  };
  const ReaderCeilings ceilings{100, 5000, 0};
  const Case cases[] = {
      {"at both", 90, 10, 5000, Ceiling::None, 0},
      {"one entry past", 91, 10, 5000, Ceiling::Entries, 101},
      {"one byte past", 90, 10, 5001, Ceiling::RebuiltModule, 5001},
      {"a full pack takes a module without samples", 100, 0, 10, Ceiling::None, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CeilingExcess excess = zab::ModuleCeilingExcess(c.entries, c.samples, c.moduleBytes, ceilings);
    EXPECT_EQ(excess.ceiling, c.expected);
    EXPECT_EQ(excess.asked, c.asked);
  }
  // The real ceilings are the readers'.
  EXPECT_TRUE(zab::ModuleCeilingExcess(zab::kMaxPackEntries - 1, 2, 10).passed());
  EXPECT_FALSE(zab::ModuleCeilingExcess(zab::kMaxPackEntries - 2, 2, zab::kMaxRebuiltModuleBytes).passed());
  EXPECT_TRUE(zab::ModuleCeilingExcess(0, 1, zab::kMaxRebuiltModuleBytes + 1).passed());
}

}  // namespace
