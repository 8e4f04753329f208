// The memory rule on the packs that once made one ZABConvertZAB take
// gigabytes: a call's peak stays under 256 MiB + 16 x the bytes of the files
// it reads + 1.25 x the bytes it writes. Hostile packs fail before anything is
// allocated for what they declare; a real entry of two minutes of silence
// comes back whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "convert/tune_converter.h"
#include "pack/pack_writer.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"
#include "support/peak_memory.h"
#include "support/tracker_builders.h"
#include "zabdll.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr char kPackName[] = "p.dul";

// A MOD tune of one record per wanted entry, each Whole.
Bytes TuneWanting(const std::vector<uint32_t>& entries) {
  zabtest::TuneFixture tune;
  tune.packName = kPackName;
  tune.image = zabtest::MakeMod(zabtest::ModFixture{});
  for (uint32_t index : entries) {
    zabtest::TuneRecordFixture record;
    record.packIndex = index;
    record.position = 1084 + 1024;
    tune.records.push_back(record);
  }
  return zabtest::MakeTune(tune);
}

struct Outcome {
  zabtest::MeasuredCall call;
  uint64_t bound = 0;
  uint64_t written = 0;
};

// ZABConvertZAB of dir/t.zab in a child, held to the rule.
Outcome DecodeMeasured(const zabtest::TempDir& dir) {
  const std::string tune = dir.File("t.zab"), out = dir.File("out.mod");
  Outcome outcome;
  outcome.call = zabtest::RunMeasured([&] {
    if (InitZABDll(1, 10) != 0) return int32_t{-2};
    return ZABConvertZAB(tune.c_str(), out.c_str(), 0);
  });
  const uint64_t read = fs::file_size(tune) + fs::file_size(dir.File(kPackName));
  std::error_code error;
  outcome.written = fs::exists(out) ? fs::file_size(out, error) : 0;
  outcome.bound = zabtest::MemoryRuleBound(read, outcome.written);
  std::cout << "[ memory   ] peak " << outcome.call.peakBytes / 1024 << " KiB of " << outcome.bound / 1024
            << " KiB allowed, " << read << " bytes read, " << outcome.written << " written\n";
  return outcome;
}

struct HostilePack {
  const char* what;
  std::function<Bytes()> pack;
  std::vector<uint32_t> wanted;
  int32_t result = ZAB_CANT_OPEN_FILE;
};

// A 1.36 pack of `count` one-byte empty entries.
Bytes EmptyEntries(uint32_t count) {
  Bytes pack = {'D', 'U', 'L', '1', 1, 36, 0, 0};
  for (int k = 0; k < 4; ++k) pack.push_back(static_cast<uint8_t>(count >> (8 * k)));
  pack.resize(pack.size() + count, zab::kKindEmpty);
  return pack;
}

TEST(PackMemoryRule, HostilePacksFailWithinTheRule) {
  const std::vector<HostilePack> cases = {
      {"20,000,000 one-byte empty entries", [] { return EmptyEntries(20000000); }, {}},
      // As many as a pack may have: they load, within the rule.
      {"the ceiling of one-byte empty entries", [] { return EmptyEntries(zab::kMaxPackEntries); }, {}, 0},
      {"a raw entry of 52,000 bytes whose kind was made non-zero, its PCM length 776 MB",
       [] {
         return zab::WritePack({}, std::vector<zab::PackEntry>{zabtest::MakeVorbisEntry(
                                            zabtest::NoiseBytes(52000, 5), 776000000, 8, 1)});
       },
       {0}},
      {"one garbage Vorbis entry of 65,536 bytes declaring PCM length 0xFFFFFFFF",
       [] {
         return zab::WritePack({}, std::vector<zab::PackEntry>{zabtest::MakeVorbisEntry(
                                            zabtest::NoiseBytes(65536, 9), 0xFFFFFFFFu, 16, 1)});
       },
       {0}},
  };
  for (const HostilePack& c : cases) {
    SCOPED_TRACE(c.what);
    zabtest::TempDir dir;
    zabtest::WriteFileBytes(dir.File(kPackName), c.pack());
    zabtest::WriteFileBytes(dir.File("t.zab"), TuneWanting(c.wanted));
    const Outcome outcome = DecodeMeasured(dir);
    ASSERT_TRUE(outcome.call.returned) << outcome.call.Describe();
    EXPECT_EQ(outcome.call.result, c.result);
    EXPECT_LE(outcome.call.peakBytes, outcome.bound) << outcome.call.Describe();
  }
}

// Digital silence is what Vorbis codes most compactly, and LZO1X shrinks the
// stream again: a few kilobytes of pack rebuild 92 MB of PCM, all of it.
TEST(PackMemoryRule, TwoMinutesOfSilenceAt192KHzComeBackWhole) {
  zabtest::TempDir dir;
  {
    const uint32_t frames = 120 * 192000;
    zab::test::ItSample sample;
    sample.flags = 0x01 | 0x02 | 0x04;  // 16-bit stereo
    sample.frames = frames;
    sample.rate = 192000;
    sample.data.assign(size_t{frames} * 4, 0);
    zab::test::ItModule it;
    it.samples.push_back(sample);
    const Bytes module = zab::test::MakeIt(it).bytes;
    ASSERT_EQ(module.size() - size_t{frames} * 4 < 4096, true);
    zab::TuneConverter writer;
    writer.SetPackName(kPackName);
    zab::OutputBuffer tune;
    ASSERT_EQ(writer.LoadFromMemory(module, zab::kTypeIt), 0);
    ASSERT_EQ(writer.BuildOutput(tune, true), 0);
    std::vector<zab::PackEntry> entries;
    for (const zab::PackSample& entry : writer.pack().entries()) {
      zab::PackEntry coded = zab::EntryFromPackSample(entry);
      coded.vorbis = true;
      coded.vorbisQuality = 0.0f;
      entries.push_back(std::move(coded));
    }
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(entries[0].pcm.size(), 92160000u);
    zab::PackOptions options;
    options.compressed = true;
    zabtest::WriteFileBytes(dir.File(kPackName), zab::WritePack(options, entries));
    zabtest::WriteFileBytes(dir.File("t.zab"), tune.data);
    zabtest::WriteFileBytes(dir.File("expected.it"), module);
  }  // the module and the pack cache are gone before the child starts
  const Outcome outcome = DecodeMeasured(dir);
  ASSERT_TRUE(outcome.call.returned) << outcome.call.Describe();
  EXPECT_EQ(outcome.call.result, 0);
  EXPECT_LE(outcome.call.peakBytes, outcome.bound) << outcome.call.Describe();
  EXPECT_TRUE(zabtest::ReadFile(dir.File("out.mod")) == zabtest::ReadFile(dir.File("expected.it")));
}

}  // namespace
