// The tune reader: every layout version, the pack looked for beside the
// tune, the records and sizes it refuses; and modules that come back whole
// from the tunes the library writes of them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "convert/tune_converter.h"
#include "pack/sample_pack.h"
#include "stream/byte_stream.h"
#include "support/allocations.h"
#include "support/bytes.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"
#include "support/tune_checks.h"
#include "tune/tune_format.h"
#include "tune/tune_handler.h"

ZABTEST_RECORD_ALLOCATIONS()

namespace zab {
namespace {

using Bytes = std::vector<uint8_t>;
using zabtest::LowNoise;
using zabtest::NoiseBytes;
using zabtest::Scaled;

// ---- The tune reader ----

// Three raw 8-bit entries that no transform relates to one another.
const Bytes kEntry0 = NoiseBytes(600, 40);
const Bytes kEntry1 = NoiseBytes(300, 41);
const Bytes kEntry2 = NoiseBytes(100, 42);

std::vector<zab::PackEntry> ThreeEntries() {
  return {zabtest::MakeRawEntry(kEntry0, 8, 1, "zero"), zabtest::MakeRawEntry(kEntry1, 8, 1, "one"),
          zabtest::MakeRawEntry(kEntry2, 8, 1, "two")};
}

Bytes HalfVolumeReversed(const Bytes& b) {
  Bytes out(b.rbegin(), b.rend());
  for (auto& v : out) v = static_cast<uint8_t>(v / 2);
  return out;
}

// A stripped image: markers where the records put samples back.
const Bytes kStripped = [] {
  Bytes b = NoiseBytes(64, 43);
  std::memcpy(b.data() + 10, "ZAB_", 4);
  std::memcpy(b.data() + 30, "ZAB_", 4);
  return b;
}();

class TuneFiles : public ::testing::Test {
 protected:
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
  const bool transforms = major == 1 && minor >= 15;
  const bool extras = major == 1 && minor >= 19;
  // Record 0: entry 0, reversed at half volume where the version has
  // transforms. Record 1: entry 2, joined with entry 1 where the version has
  // the extra list that loads it, else a prefix of 60 bytes.
  fixture.records = {{0, 600, 10, uint8_t(transforms ? 1 : 0), 0, uint8_t(transforms ? 50 : 100)},
                  {2, 400, 626, uint8_t(extras ? 3 : transforms ? 2 : 0), extras ? 1u : transforms ? 60u : 0u, 100}};
  if (extras) fixture.extras = {1};
  return fixture;
}

TEST_F(TuneFiles, ReadsEveryLayoutVersion) {
  struct Case {
    uint8_t major, minor;
    size_t imageLengthAt;  // where the layout table puts imageLength
    uint32_t recordBytes;
  };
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
    ASSERT_EQ(zabtest::U32LEAt(tune, c.imageLengthAt), kStripped.size());
    const size_t body = c.imageLengthAt + 8 + zabtest::U32LEAt(tune, c.imageLengthAt + 4);
    EXPECT_EQ(zabtest::U32LEAt(tune, body), 2u);
    const size_t records = body + 4 + (hasExtras ? 8 : 0) + 4;
    EXPECT_EQ(static_cast<int32_t>(zabtest::U32LEAt(tune, records - 4)), -896);
    EXPECT_EQ(tune.size(), records + 2 * c.recordBytes + 2);
    ASSERT_EQ(TuneRecordBytes(c.major, c.minor), c.recordBytes);

    ASSERT_EQ(Load(fixture), 0);
    const ModuleImage& image = converter.image();
    EXPECT_EQ(image.bytes, kStripped);
    EXPECT_EQ(image.type, hasExtension ? kTypeS3m : kTypeIt);
    EXPECT_EQ(converter.type(), image.type);
    EXPECT_EQ(image.sizeDelta, -896);
    EXPECT_EQ(image.sourceLengths, (std::vector<uint32_t>{600, 400}));
    const std::vector<uint32_t> positions = hasPositions ? std::vector<uint32_t>{10, 626} : std::vector<uint32_t>{0, 0};
    EXPECT_EQ(image.storedOffsets, positions);
    ASSERT_EQ(image.sampleCount(), 2u);
    EXPECT_EQ(image.slots[0].data, hasTransforms ? HalfVolumeReversed(kEntry0) : kEntry0);
    Bytes second = kEntry2;
    if (hasExtras) second.insert(second.end(), kEntry1.begin(), kEntry1.end());
    else if (hasTransforms) second.resize(60);
    EXPECT_EQ(image.slots[1].data, second);
    EXPECT_EQ(image.slots[1].channels, 1);
    EXPECT_EQ(image.slots[1].bits, 8);
    // Only the entries the tune names hold data.
    ASSERT_EQ(converter.pack().count(), 3u);
    EXPECT_EQ(converter.pack().entry(1).length(), hasExtras ? kEntry1.size() : 0u);
  }
}

TEST_F(TuneFiles, RejectsOtherVersionsAndMagics) {
  struct Case {
    const char* magic;
    uint8_t major, minor;
  };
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
  const ModuleImage withTrailer = converter.image();
  fixture.trailer = false;
  ASSERT_EQ(Load(fixture), 0);
  EXPECT_EQ(converter.image().bytes, withTrailer.bytes);
  EXPECT_EQ(converter.image().slots[1].data, withTrailer.slots[1].data);
}

TEST_F(TuneFiles, RecordsNamingOneEntryAreCopiesOfIt) {
  zabtest::TuneFixture fixture = TuneOfVersion(1, 14);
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
  for (const Case& c : {Case{".IT", kTypeIt}, Case{".xm", kTypeXm}, Case{".S3M", kTypeS3m}, Case{".MOD", kTypeMod},
                        Case{".ABC", kTypeUnknown}, Case{"", kTypeUnknown}, Case{".ZAB", kTypeZab}}) {
    zabtest::TuneFixture fixture = TuneOfVersion(1, 20);
    fixture.sourceExtension = c.extension;
    ASSERT_EQ(Load(fixture), 0) << c.extension;
    EXPECT_EQ(converter.type(), c.type) << c.extension;
    // Formats without a module handler cannot be rebuilt.
    OutputBuffer out;
    EXPECT_EQ(converter.BuildOutput(out, false) == 0, c.type <= kTypeMod) << c.extension;
  }
}

TEST_F(TuneFiles, ZalLoadsLikeZab) {
  ASSERT_EQ(Load(TuneOfVersion(1, 20), "song.ZAL"), 0);
  EXPECT_EQ(converter.image().bytes, kStripped);
  const Bytes tune = zabtest::MakeTune(TuneOfVersion(1, 20));
  // A container unit (type 5) reads its pack from the container's stream.
  const Bytes pack = zab::WritePack({}, ThreeEntries());
  auto stream = ByteStream::OpenMemoryReader(pack.data(), static_cast<uint32_t>(pack.size()));
  converter.SetPackStream(stream.get());
  ASSERT_EQ(converter.LoadFromMemory(tune, kTypeZal), 0);
  converter.SetPackStream(nullptr);
  EXPECT_EQ(converter.image().bytes, kStripped);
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
    std::filesystem::remove(dir.File("main.dul"));
    zabtest::WriteFileBytes(dir.File(c.tuneName), zabtest::MakeTune(TuneOfVersion(1, 20)));
    EXPECT_EQ(converter.LoadFromFile(dir.File(c.tuneName)), 1) << c.tuneName;
    zabtest::WritePackFile(dir, c.packName, {}, ThreeEntries());
    EXPECT_EQ(converter.LoadFromFile(dir.File(c.tuneName)), 0) << c.tuneName;
    std::filesystem::remove(dir.File(c.packName));
  }
}

TEST_F(TuneFiles, TuneWithoutFolderLooksInTheCurrentDirectory) {
  zabtest::WriteFileBytes(dir.File("song.zab"), zabtest::MakeTune(TuneOfVersion(1, 20)));
  const auto before = std::filesystem::current_path();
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
  fixture.packName = "missing.dul";
  EXPECT_EQ(Load(fixture), 1);
}

TEST_F(TuneFiles, PackNameOf26CharactersIsUsedWhole) {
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
  const Bytes pack = zab::WritePack({}, ThreeEntries());
  auto stream = ByteStream::OpenMemoryReader(pack.data(), static_cast<uint32_t>(pack.size()));
  converter.SetPackStream(stream.get());
  EXPECT_EQ(converter.LoadFromFile(dir.File("song.zab")), 0);
  converter.SetPackStream(nullptr);
}

TEST_F(TuneFiles, RefusesPackNamesThatLeaveTheTunesFolder) {
  std::filesystem::create_directory(dir.File("sub"));
  zabtest::WritePackFile(dir, "sub/main.dul", {}, ThreeEntries());
  zabtest::WritePackFile(dir, "sub\\main.dul", {}, ThreeEntries());
  std::filesystem::create_directory(dir.File("inner"));
  for (const char* name : {"sub/main.dul", "sub\\main.dul", "../main.dul", ".", ".."}) {
    zabtest::TuneFixture fixture = TuneOfVersion(1, 20);
    fixture.packName = name;
    EXPECT_EQ(Load(fixture, "inner/song.zab"), 1) << name;
  }
  // Inside a container the name is not used, so it does not matter.
  zabtest::TuneFixture fixture = TuneOfVersion(1, 20);
  fixture.packName = "../main.dul";
  const Bytes pack = zab::WritePack({}, ThreeEntries());
  auto stream = ByteStream::OpenMemoryReader(pack.data(), static_cast<uint32_t>(pack.size()));
  converter.SetPackStream(stream.get());
  EXPECT_EQ(converter.LoadFromMemory(zabtest::MakeTune(fixture), kTypeZal), 0);
  converter.SetPackStream(nullptr);
}

TEST_F(TuneFiles, RefusesRecordsThePackCannotServe) {
  struct Case {
    const char* what;
    zabtest::TuneRecordFixture record;
    std::vector<uint32_t> extras;
  };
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
  TuneHandler handler(Formats());
  handler.SetSourcePath(dir.File("song.zab"));
  SamplePack pack;
  handler.SetPack(&pack);
  // Every length short of the records' end fails; the trailer is optional.
  for (size_t length = 0; length < tune.size(); ++length) {
    ModuleImage image;
    // Exact-size copies let the sanitizer builds catch any read past the end.
    const Bytes cut = zabtest::FirstBytes(tune, length);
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
    TuneHandler handler(Formats());
    SamplePack pack;
    handler.SetPack(&pack);
    handler.SetSourcePath(dir.File("song.zab"));
    ModuleImage image;
    zabtest::AllocationProbe probe;
    int32_t result = handler.Import(tune, image);
    EXPECT_LT(probe.Largest(), size_t{1} << 20) << c.what;
    // The probe is recording: the tune that loads allocates its image (the
    // others are refused from their counts before anything is expanded).
    if (c.imageLength) {
      EXPECT_GT(probe.Largest(), 0u) << c.what;
    }
    // A too-large image length is only a capacity: the image is as long as
    // the block expands to.
    EXPECT_EQ(result, c.imageLength ? 0 : 1) << c.what;
  }
  // An extra count beyond the bytes: the count field is followed by nothing.
  Bytes tune = zabtest::MakeTune(TuneOfVersion(1, 20));
  const size_t extraCountAt = 37 + 8 + zabtest::U32LEAt(tune, 41) + 4;
  tune[extraCountAt + 3] = 0x40;
  TuneHandler handler(Formats());
  SamplePack pack;
  handler.SetPack(&pack);
  ModuleImage image;
  zabtest::AllocationProbe probe;
  EXPECT_EQ(handler.Import(tune, image), 1);
  EXPECT_LT(probe.Largest(), size_t{1} << 20);
}

// Each record's sample was cut out of the module and replaced by a 4-byte
// marker, so an image holds 4 bytes a record at least; a tune of more
// records than that is refused before its pack is loaded.
TEST_F(TuneFiles, MoreRecordsThanTheImageHasMarkersFor) {
  struct Case {
    const char* what;
    size_t imageBytes;
    size_t records;
    int32_t result;
  };
  const Case cases[] = {
      {"4 bytes a record", 64, 16, 0},
      {"one record too many", 64, 17, 1},
      {"an image of 3 bytes, one record", 3, 1, 1},
      {"an empty image, no record", 0, 0, 0},
  };
  for (const Case& c : cases) {
    zabtest::TuneFixture fixture = TuneOfVersion(1, 20);
    fixture.image.resize(c.imageBytes);
    fixture.records.assign(c.records, {0, 600, 1, 0, 0, 100});
    fixture.extras.clear();
    TuneHandler handler(Formats());
    SamplePack pack;
    handler.SetPack(&pack);
    handler.SetSourcePath(dir.File("song.zab"));
    ModuleImage image;
    EXPECT_EQ(handler.Import(zabtest::MakeTune(fixture), image), c.result) << c.what;
    EXPECT_EQ(pack.count(), c.result == 0 ? 3u : 0u) << c.what << ": the pack is loaded only when the count passes";
  }
}

TEST_F(TuneFiles, JoinedRecordsCountBothEntriesTowardsTheModulesSize) {
  // A joined sample is as long as both its entries: 4100 records joining a
  // 100-byte head to an entry of 1 MiB rebuild more than 4 GiB, though their
  // heads alone are 400 KiB. Such a tune is refused before any sample is
  // rebuilt, so a broken second record is never reached.
  const std::vector<zab::PackEntry> entries = {zabtest::MakeRawEntry(NoiseBytes(100, 44), 8, 1, "head"),
                                                    zabtest::MakeRawEntry(NoiseBytes(1 << 20, 45), 8, 1, "big")};
  zabtest::WritePackFile(dir, "big.dul", {}, entries);
  zabtest::TuneFixture fixture = TuneOfVersion(1, 20);
  fixture.packName = "big.dul";
  fixture.records.assign(4100, {0, 100, 10, 3, 1, 100});
  fixture.records[1].transform = 9;
  fixture.image.resize(4 * fixture.records.size());  // room for a marker a record
  fixture.extras = {1};
  TuneHandler handler(Formats());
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
  fixture.imageLength = 10;  // shorter than the block expands to
  EXPECT_EQ(Load(fixture), 1);
  Bytes tune = zabtest::MakeTune(TuneOfVersion(1, 20));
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
  converter.SetPackName("songs.dul");
  OutputBuffer tune;
  ASSERT_EQ(converter.BuildOutput(tune, true), 0);
  const zabtest::ParsedTune w = zabtest::ParseTune120(tune.data);
  ASSERT_EQ(w.fault, "");
  ASSERT_EQ(w.records.size(), 9u);
  std::vector<SampleTransform> transforms;
  for (const auto& r : w.records) transforms.push_back(r.transform);
  using T = SampleTransform;
  EXPECT_EQ(transforms, (std::vector<T>{T::Whole, T::Reversed, T::Prefix, T::ReversedSuffix, T::Joined, T::Whole,
                                        T::Prefix, T::Whole, T::Whole}));
  EXPECT_EQ(w.records[5].volume, 200);
  EXPECT_EQ(w.records[6].volume, 0);

  zabtest::WriteCacheAsPack(dir.File("songs.dul"), converter.pack());
  zabtest::WriteFileBytes(dir.File("song.zab"), tune.data);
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
  fixture.cutAt = zabtest::ModSampleStart(fixture) + 1501;  // b is cut, c has nothing
  const Bytes mod = zabtest::MakeMod(fixture);
  ASSERT_EQ(converter.LoadFromMemory(mod, kTypeMod), 0);
  converter.SetPackName("main.dul");
  OutputBuffer tune;
  ASSERT_EQ(converter.BuildOutput(tune, true), 0);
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
  tune.records = {{0, 600}, {1, 300}};
  ASSERT_EQ(Load(tune), 0);
  OutputBuffer rebuilt;
  ASSERT_EQ(converter.BuildOutput(rebuilt, false), 0);
  EXPECT_EQ(rebuilt.data, mod);
}

}  // namespace
}  // namespace zab

namespace zab {
namespace {

// Gathers what RebuildInto builds, and checks that it was told the length.
class GatheringSink final : public ModuleSink {
 public:
  bool Begin(uint64_t length) override {
    told = length;
    return true;
  }
  bool Write(std::span<const uint8_t> bytes) override {
    module.insert(module.end(), bytes.begin(), bytes.end());
    return true;
  }
  uint64_t told = 0;
  Bytes module;
};

struct Rebuilt {
  int32_t loaded = 1;
  int32_t built = 1;
  bool packed = false;
  Bytes module;
};

// A large image left packed at load and expanded again while the module is
// built gives exactly what the image held whole gives: the same loads
// refused, the same modules, for markers on every side of the pieces the
// expansion hands on, samples of 0 to 3 bytes, no samples, positions that
// come from the headers or do not ascend, and a damaged or over-recorded
// image.
TEST_F(TuneFiles, AnImageLeftPackedRebuildsAsTheWholeImageDoes) {
  // The expansion hands on its first piece at 1 MiB + 48 KiB, then every MiB.
  const uint32_t piece = (1u << 20) + 0xBFFF;
  auto imageWith = [](uint32_t length, std::vector<uint32_t> places) {
    Bytes image = zabtest::NoiseBytes(length, 7);
    for (size_t i = 0; i < length; i += 3) image[i] = 0;  // something for LZO1X to find
    for (uint32_t at : places) std::memcpy(image.data() + at, "ZAB_", 4);
    return image;
  };
  // Records at these places of the image, with these transforms; positions
  // as the writer records them (the place plus what the samples before grew).
  struct Sample {
    uint32_t place;
    uint32_t entry;
    uint8_t transform;
    uint32_t parameter;
    uint8_t volume;
  };
  auto tuneWith = [&](uint32_t length, const std::vector<Sample>& samples) {
    zabtest::TuneFixture t = TuneOfVersion(1, 20);
    std::vector<uint32_t> places;
    for (const Sample& s : samples) places.push_back(s.place);
    t.image = imageWith(length, places);
    t.records.clear();
    t.extras.clear();
    const uint32_t lengths[] = {600, 300, 100};
    int64_t growth = 0;
    for (const Sample& s : samples) {
      const uint32_t bytes = s.transform == 2 || s.transform == 4 ? s.parameter : lengths[s.entry];
      t.records.push_back({s.entry, bytes, static_cast<uint32_t>(s.place + growth), s.transform, s.parameter,
                           s.volume});
      growth += int64_t{bytes} - 4;
    }
    t.sizeDelta = static_cast<int32_t>(growth);
    return t;
  };
  struct Case {
    const char* what;
    zabtest::TuneFixture tune;
    bool packs;  // whether the image is left packed at all
  };
  std::vector<Case> cases;
  cases.push_back({"markers on each side of the pieces",
                   tuneWith(3 * piece, {{10, 0, 0, 0, 100},
                                        {piece - 4, 1, 1, 0, 50},
                                        {piece, 2, 0, 0, 100},
                                        {2 * piece - 1, 0, 2, 33, 100},
                                        {2 * piece + 6, 1, 4, 20, 100},
                                        {3 * piece - 4, 2, 0, 0, 100}}),
                   true});
  cases.push_back({"samples of 0 to 3 bytes",
                   tuneWith(2 * piece, {{40, 0, 2, 0, 100},
                                        {piece - 2, 0, 2, 1, 100},
                                        {piece + 2, 1, 2, 2, 100},
                                        {piece + 6, 2, 4, 3, 100},
                                        {piece + 10, 0, 0, 0, 100}}),
                   true});
  cases.push_back({"no samples", tuneWith(piece + 5, {}), true});
  // A MOD whose samples are followed by a megabyte and more of other bytes:
  // its 1.11 tune records no positions (the headers give them), its 1.20
  // tune does.
  zabtest::ModFixture mod;
  mod.samples = {{"a", kEntry0}, {}, {"b", kEntry1}};
  Bytes modBytes = zabtest::MakeMod(mod);
  const uint32_t start = zabtest::ModSampleStart(mod);
  const Bytes tail = imageWith(piece + 77, {});
  Bytes stripped(modBytes.begin(), modBytes.begin() + start);
  stripped.insert(stripped.end(), {'Z', 'A', 'B', '_', 'Z', 'A', 'B', '_'});
  stripped.insert(stripped.end(), tail.begin(), tail.end());
  modBytes.insert(modBytes.end(), tail.begin(), tail.end());
  for (const uint8_t minor : {uint8_t{11}, uint8_t{20}}) {
    zabtest::TuneFixture t;
    t.minor = minor;
    t.packName = "main.dul";
    t.image = stripped;
    t.records = {{0, 600, minor >= 12 ? start : 0}, {1, 300, minor >= 12 ? start + 600 : 0}};
    t.sizeDelta = 8 - 900;
    cases.push_back({minor == 11 ? "a MOD whose headers give the positions" : "a MOD whose tune records them", t,
                     minor >= 12});
  }
  // Spliced one after the other: the second sample goes back before the first.
  zabtest::TuneFixture descending = tuneWith(piece + 100, {{70, 0, 0, 0, 100}, {piece + 10, 1, 0, 0, 100}});
  std::swap(descending.records[0], descending.records[1]);
  descending.records[0].position = piece + 10;
  descending.records[1].position = 70;
  cases.push_back({"positions that do not ascend", descending, true});
  zabtest::TuneFixture overRecorded = tuneWith(piece + 100, {{70, 0, 0, 0, 100}});
  overRecorded.imageLength = piece + 5000;
  cases.push_back({"an image shorter than recorded", overRecorded, true});
  zabtest::TuneFixture tooShort = tuneWith(piece + 100, {{70, 0, 0, 0, 100}});
  tooShort.imageLength = piece + 50;
  cases.push_back({"an image longer than recorded", tooShort, true});

  auto rebuild = [&](const Bytes& tune, uint64_t packedAbove) {
    Rebuilt r;
    zabtest::WriteFileBytes(dir.File("song.zab"), tune);
    TuneConverter c;
    c.SetDefersSamples(true);
    c.SetPackedImageAbove(packedAbove);
    r.loaded = c.LoadFromFile(dir.File("song.zab"));
    r.packed = c.image().imagePacked;
    if (r.loaded != 0) return r;
    GatheringSink sink;
    r.built = c.RebuildInto(sink);
    if (r.built == 0) {
      EXPECT_EQ(sink.told, sink.module.size());
    }
    r.module = std::move(sink.module);
    return r;
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes tune = zabtest::MakeTune(c.tune);
    const Rebuilt whole = rebuild(tune, UINT64_MAX);
    const Rebuilt packed = rebuild(tune, piece / 2);
    EXPECT_FALSE(whole.packed);
    EXPECT_EQ(packed.loaded, whole.loaded);
    EXPECT_EQ(packed.packed, c.packs && whole.loaded == 0);
    EXPECT_EQ(packed.built, whole.built);
    EXPECT_TRUE(packed.module == whole.module) << packed.module.size() << " vs " << whole.module.size();
    // Every case but the damaged image builds a module.
    const bool refused = std::string(c.what) == "an image longer than recorded";
    EXPECT_EQ(whole.loaded, refused ? 1 : 0);
    EXPECT_EQ(whole.module.size() > piece, !refused);
    if (std::string(c.what).starts_with("a MOD")) {
      EXPECT_TRUE(whole.module == modBytes);
    }
    // Damage inside the packed bytes: both refuse it, or both give the same.
    const size_t imageAt = tune.size() / 2;
    tune[imageAt] ^= 0x5A;
    const Rebuilt wholeDamaged = rebuild(tune, UINT64_MAX);
    const Rebuilt packedDamaged = rebuild(tune, piece / 2);
    EXPECT_EQ(packedDamaged.loaded, wholeDamaged.loaded);
    EXPECT_EQ(packedDamaged.built, wholeDamaged.built);
    EXPECT_TRUE(packedDamaged.module == wholeDamaged.module);
  }
}

}  // namespace
}  // namespace zab
