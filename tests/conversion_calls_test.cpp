// ZABConvertZAB and ZABConvertMOD: their result codes, what they leave on
// disk, and what they do to the pack cache.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "zabdll/library_state.h"
#include "pack/password_sum.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"
#include "zabdll.h"

namespace zab {
namespace {

using Bytes = std::vector<uint8_t>;
using zabtest::NoiseBytes;

// The cache matches the 1200-byte and 900-byte samples again on a later conversion but adds the
// 64-byte one anew each time. The entry counts in the tests rest on this: the first conversion
// into an empty cache leaves 3 entries, a second one leaves 4. Changing a sample's length can
// therefore change those counts.
zabtest::ModFixture SongFixture() {
  zabtest::ModFixture fixture;
  fixture.title = "calls";
  fixture.samples = {{"lead", NoiseBytes(1200, 1)}, {"hat", NoiseBytes(64, 2)}, {"pad", NoiseBytes(900, 3)}};
  return fixture;
}

// Gives each test an initialised library and a folder holding song.mod, whose bytes stay in `mod`
// as the expected result of a round trip. The tests convert through the public calls and use
// Converter() to look at the pack cache those calls leave behind. The converter belongs to the
// library's shared state, so it may be used only between SetUp and TearDown.
class ConversionCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before any conversion, which would otherwise return 15.
    ASSERT_EQ(InitZABDll(1, 10), 0);
    mod = zabtest::MakeMod(SongFixture());
    zabtest::WriteFileBytes(File("song.mod"), mod);
  }
  void TearDown() override { FreeZABDll(); }

  std::string File(const std::string& name) const { return dir.File(name); }
  TuneConverter& Converter() const { return *State().converter; }

  // A tune of song.mod whose pack, written from the cache, is `packName`.
  void MakeTuneWithPack(const std::string& tuneName, const std::string& packName) {
    // Fills the cache that the next line writes out as the pack, so the conversion has to come
    // first. Entries already cached would go into the pack too. A failed assertion here leaves
    // only this helper, and the calling test runs on.
    ASSERT_EQ(ZABConvertMOD(File("song.mod").c_str(), File(tuneName).c_str()), 0);
    zabtest::WriteCacheAsPack(File(packName), Converter().pack());
    Bytes tune = zabtest::ReadFile(File(tuneName));
    NamePack(tune, packName);
    zabtest::WriteFileBytes(File(tuneName), tune);
  }
  // Overwrites the 26-byte pack name at offset 6, so the tune must hold at least 32 bytes. The
  // field is zeroed first so that no end of a longer earlier name remains: "song.dul" takes 8
  // bytes and leaves 18 zeros. A longer name is cut at 26 bytes and then has no closing zero.
  static void NamePack(Bytes& tune, const std::string& packName) {
    std::fill(tune.begin() + 6, tune.begin() + 32, 0);
    std::memcpy(tune.data() + 6, packName.data(), std::min<size_t>(packName.size(), 26));
  }

  // Names directly in the test folder, directories included. They are sorted because directory
  // iteration has no fixed order. Comparing the whole list also reveals stray files that a failed
  // conversion might leave.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  zabtest::TempDir dir;
  Bytes mod;
};

// Runs without the fixture, so nothing has initialised the library. The result is 15 and not the 3
// of an unreadable input.
TEST(ConversionCallsUninitialised, NotInited) {
  EXPECT_EQ(ZABConvertZAB("a.zab", "b.mod", 0), 15);
  EXPECT_EQ(ZABConvertMOD("a.mod", "b.zab"), 15);
}

TEST_F(ConversionCalls, ModuleToTuneAndBack) {
  MakeTuneWithPack("song.zab", "song.dul");
  EXPECT_EQ(ZABConvertZAB(File("song.zab").c_str(), File("back.mod").c_str(), 1), 0);
  EXPECT_EQ(zabtest::ReadFile(File("back.mod")), mod);
}

TEST_F(ConversionCalls, TunesRecordAnEmptyPackName) {
  ASSERT_EQ(ZABConvertMOD(File("song.mod").c_str(), File("song.zab").c_str()), 0);
  const Bytes tune = zabtest::ReadFile(File("song.zab"));
  // Stops the test before the next line forms iterators past the end of a short tune.
  ASSERT_GE(tune.size(), 32u);
  EXPECT_EQ(Bytes(tune.begin() + 6, tune.begin() + 32), Bytes(26, 0));
  // Such a tune finds no pack outside a container.
  EXPECT_EQ(ZABConvertZAB(File("song.zab").c_str(), File("back.mod").c_str(), 0), 3);
}

// The name decides and not the content: song.txt holds a valid module, yet neither call accepts
// it. A tune conversion answers 5 to whatever is not named as a tune, while a module conversion
// answers 7 to a tune and 3 to an extension it does not know.
TEST_F(ConversionCalls, InputTypeByExtension) {
  MakeTuneWithPack("song.zab", "song.dul");
  std::filesystem::copy_file(File("song.zab"), File("song.ZAL"));
  std::filesystem::copy_file(File("song.mod"), File("song.txt"));
  EXPECT_EQ(ZABConvertZAB(File("song.mod").c_str(), File("out").c_str(), 0), 5);
  EXPECT_EQ(ZABConvertZAB(File("song.txt").c_str(), File("out").c_str(), 0), 5);
  EXPECT_EQ(ZABConvertMOD(File("song.zab").c_str(), File("out").c_str()), 7);
  EXPECT_EQ(ZABConvertMOD(File("song.ZAL").c_str(), File("out").c_str()), 7);
  EXPECT_EQ(ZABConvertMOD(File("song.txt").c_str(), File("out").c_str()), 3);
  // Has to stand before the next conversion, which succeeds and creates this file.
  EXPECT_FALSE(std::filesystem::exists(File("out")));
  EXPECT_EQ(ZABConvertZAB(File("song.ZAL").c_str(), File("out").c_str(), 0), 0);
  EXPECT_EQ(zabtest::ReadFile(File("out")), mod);
}

TEST_F(ConversionCalls, MissingInputs) {
  EXPECT_EQ(ZABConvertMOD(File("missing.mod").c_str(), File("out").c_str()), 3);
  EXPECT_EQ(ZABConvertZAB(File("missing.zab").c_str(), File("out").c_str(), 0), 3);
  // A tune whose pack is missing cannot be read either.
  MakeTuneWithPack("song.zab", "song.dul");
  // The cache was filled by the helper and still holds these samples, so the 3 below shows that
  // cached entries do not stand in for the pack file.
  std::filesystem::remove(File("song.dul"));
  EXPECT_EQ(ZABConvertZAB(File("song.zab").c_str(), File("out").c_str(), 0), 3);
  EXPECT_FALSE(std::filesystem::exists(File("out")));
}

TEST_F(ConversionCalls, PackNamesOutsideTheFolderAreRefused) {
  MakeTuneWithPack("song.zab", "song.dul");
  std::filesystem::create_directory(File("sub"));
  std::filesystem::copy_file(File("song.dul"), File("sub/song.dul"));
  std::filesystem::create_directory(File("inner"));
  Bytes tune = zabtest::ReadFile(File("song.zab"));
  // Seen from inner, "../song.dul" leads to a pack that exists and can be read, so its 3 comes
  // from refusing the name and not from a missing file.
  for (const char* name : {"../song.dul", "sub/song.dul", "sub\\song.dul", ".", ".."}) {
    NamePack(tune, name);
    zabtest::WriteFileBytes(File("inner/song.zab"), tune);
    EXPECT_EQ(ZABConvertZAB(File("inner/song.zab").c_str(), File("out").c_str(), 0), 3) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(File("out")));
}

TEST_F(ConversionCalls, TuneOfNoKnownFormatCannotBeBuilt) {
  MakeTuneWithPack("song.zab", "song.dul");
  Bytes tune = zabtest::ReadFile(File("song.zab"));
  // The 4 bytes after the pack name tell which format to rebuild. Tune and pack still load, so the
  // result is 6 for the failed build and not 3 for a failed load.
  std::memcpy(tune.data() + 32, ".ABC", 4);
  zabtest::WriteFileBytes(File("song.zab"), tune);
  zabtest::WriteFileBytes(File("out"), {1, 2, 3});
  EXPECT_EQ(ZABConvertZAB(File("song.zab").c_str(), File("out").c_str(), 0), 6);
  EXPECT_EQ(zabtest::ReadFile(File("out")), (Bytes{1, 2, 3}));
}

TEST_F(ConversionCalls, OutputThatCannotBeCreated) {
  MakeTuneWithPack("song.zab", "song.dul");
  // Converting a tune empties the cache when its output cannot be made,
  // whatever releasePack says.
  for (int32_t release : {0, 1}) {
    // The second pass starts with the cache the first one emptied. The pack on disk is enough to
    // get as far as the output again, hence 4 both times.
    EXPECT_EQ(ZABConvertZAB(File("song.zab").c_str(), File("nowhere/out.mod").c_str(), release), 4);
    EXPECT_EQ(Converter().pack().count(), 0u);
    EXPECT_FALSE(Converter().pack().loaded());
  }
  // Converting a module keeps it.
  ASSERT_EQ(ZABConvertMOD(File("song.mod").c_str(), File("a.zab").c_str()), 0);
  const uint32_t entries = Converter().pack().count();
  EXPECT_EQ(ZABConvertMOD(File("song.mod").c_str(), File("nowhere/out.zab").c_str()), 4);
  EXPECT_EQ(Converter().pack().count(), entries + 1);  // the short sample was added again
  // A directory in the output's place cannot be replaced by a file.
  std::filesystem::create_directory(File("taken"));
  EXPECT_EQ(ZABConvertMOD(File("song.mod").c_str(), File("taken").c_str()), 4);
  EXPECT_TRUE(std::filesystem::is_directory(File("taken")));
  EXPECT_EQ(Listing(), (std::vector<std::string>{"a.zab", "song.dul", "song.mod", "song.zab", "taken"}));
}

TEST_F(ConversionCalls, ExistingOutputIsReplacedCompletely) {
  MakeTuneWithPack("song.zab", "song.dul");
  // Three times the module's length, so writing over the start without truncating would leave a
  // tail of 0xEE.
  zabtest::WriteFileBytes(File("out.mod"), Bytes(mod.size() * 3, 0xEE));
  EXPECT_EQ(ZABConvertZAB(File("song.zab").c_str(), File("out.mod").c_str(), 0), 0);
  EXPECT_EQ(zabtest::ReadFile(File("out.mod")), mod);
  zabtest::WriteFileBytes(File("out.zab"), Bytes(100000, 0xEE));
  EXPECT_EQ(ZABConvertMOD(File("song.mod").c_str(), File("out.zab").c_str()), 0);
  const Bytes tune = zabtest::ReadFile(File("out.zab"));
  EXPECT_LT(tune.size(), 100000u);
  // The tune's own last two bytes are 0, where leftover filler would show 0xEE.
  EXPECT_EQ(Bytes(tune.end() - 2, tune.end()), (Bytes{0, 0}));
}

TEST_F(ConversionCalls, FailedConversionLeavesTheOutputAlone) {
  zabtest::WriteFileBytes(File("broken.mod"), Bytes(300, 0));  // shorter than the headers
  zabtest::WriteFileBytes(File("out"), {9, 9});
  EXPECT_EQ(ZABConvertMOD(File("broken.mod").c_str(), File("out").c_str()), 3);
  EXPECT_EQ(ZABConvertZAB(File("missing.zab").c_str(), File("out").c_str(), 0), 3);
  EXPECT_EQ(zabtest::ReadFile(File("out")), (Bytes{9, 9}));
  EXPECT_EQ(Listing(), (std::vector<std::string>{"broken.mod", "out", "song.mod"}));
}

TEST_F(ConversionCalls, SameTuneTwiceGivesTheSameModule) {
  MakeTuneWithPack("song.zab", "song.dul");
  ASSERT_EQ(ZABConvertZAB(File("song.zab").c_str(), File("one.mod").c_str(), 0), 0);
  // The first call kept the pack cached, so this one runs with those entries already present and
  // must not be affected by them.
  ASSERT_EQ(ZABConvertZAB(File("song.zab").c_str(), File("two.mod").c_str(), 0), 0);
  EXPECT_EQ(zabtest::ReadFile(File("one.mod")), zabtest::ReadFile(File("two.mod")));
  EXPECT_EQ(zabtest::ReadFile(File("one.mod")), mod);
}

TEST_F(ConversionCalls, ReleasePackDecidesWhatTheNextModuleMatches) {
  MakeTuneWithPack("song.zab", "song.dul");
  const uint32_t packEntries = Converter().pack().count();

  // Kept: the tune load brought in the entries it names, and the module's
  // long samples match them.
  ASSERT_EQ(ZABConvertZAB(File("song.zab").c_str(), File("back.mod").c_str(), 0), 0);
  // Loading the same pack again does not double the entries: 3 stay 3.
  EXPECT_EQ(Converter().pack().count(), packEntries);
  ASSERT_EQ(ZABConvertMOD(File("song.mod").c_str(), File("again.zab").c_str()), 0);
  EXPECT_EQ(Converter().pack().count(), packEntries + 1);  // only the 64-byte sample is new

  // Released: the module starts an empty cache.
  ASSERT_EQ(ZABConvertZAB(File("song.zab").c_str(), File("back.mod").c_str(), 1), 0);
  EXPECT_EQ(Converter().pack().count(), 0u);
  ASSERT_EQ(ZABConvertMOD(File("song.mod").c_str(), File("fresh.zab").c_str()), 0);
  // All three samples are added, since nothing is left for the long ones to match.
  EXPECT_EQ(Converter().pack().count(), 3u);
}

TEST_F(ConversionCalls, PasswordUnscramblesThePack) {
  ASSERT_EQ(ZABConvertMOD(File("song.mod").c_str(), File("song.zab").c_str()), 0);
  std::vector<zab::PackEntry> entries;
  // Copies the entries out of the cache now, because later conversions in this test change or
  // release it. The pack is then written by hand to set the scrambling, compression and password.
  for (const PackSample& s : Converter().pack().entries()) entries.push_back(zab::EntryFromPackSample(s));
  zab::PackOptions options;
  options.scrambled = true;
  options.compressed = true;
  options.passwordSum = zab::PasswordSum("Secret");
  zabtest::WriteFileBytes(File("song.dul"), zab::WritePack(options, entries));
  Bytes tune = zabtest::ReadFile(File("song.zab"));
  NamePack(tune, "song.dul");
  zabtest::WriteFileBytes(File("song.zab"), tune);

  // A wrong password, or none, fails the load (3) as an unreadable pack
  // does, instead of writing a module of noise.
  char wrong[] = "other";
  ZABSetPassword(wrong);
  EXPECT_EQ(ZABConvertZAB(File("song.zab").c_str(), File("wrong.mod").c_str(), 1), 3);
  EXPECT_FALSE(std::filesystem::exists(File("wrong.mod")));
  char none[] = "";
  ZABSetPassword(none);
  EXPECT_EQ(ZABConvertZAB(File("song.zab").c_str(), File("none.mod").c_str(), 0), 3);
  EXPECT_FALSE(std::filesystem::exists(File("none.mod")));
  // Differs in case from the "Secret" the pack was written with: the password sum ignores case.
  char right[] = "SECRET";
  ZABSetPassword(right);
  ASSERT_EQ(ZABConvertZAB(File("song.zab").c_str(), File("right.mod").c_str(), 1), 0);
  EXPECT_EQ(zabtest::ReadFile(File("right.mod")), mod);
  // Keeps the password from reaching later tests, whether or not freeing the library drops it.
  ZABSetPassword(none);
}

// A million records whose positions descend: each sample splices in one
// after the other, which once took time in the square of the count (300,000
// records: two minutes; a million: hours). The table of counts shows the
// splice gives the module whatever the count.
TEST_F(ConversionCalls, RecordsThatDoNotAscendDecodeWhateverTheirCount) {
  for (uint32_t count : {2u, 1000u, 1000000u}) {
    SCOPED_TRACE(count);
    const zabtest::ManyRecordTune made = zabtest::MakeManyRecordTune(count);
    zabtest::WriteFileBytes(File("many.dul"), made.pack);
    zabtest::WriteFileBytes(File("many.zab"), made.tune);
    // Releasing the pack empties the cache, so no entries of one count carry over into the next.
    ASSERT_EQ(ZABConvertZAB(File("many.zab").c_str(), File("many.mod").c_str(), 1), 0);
    // A plain comparison, since EXPECT_EQ would print the contents of a very large file on
    // failure.
    EXPECT_TRUE(zabtest::ReadFile(File("many.mod")) == made.module);
  }
}

TEST_F(ConversionCalls, LongPathsAreUsedWhole) {
  std::string deep = dir.path();
  for (int i = 0; i < 6; ++i) {
    // Each folder adds 61 characters, 366 in all, and the output name adds 105 more. Every single
    // name stays short enough for common file systems; only the whole path is long.
    deep += "/" + std::string(60, static_cast<char>('a' + i));
    std::filesystem::create_directory(deep);
  }
  const std::string in = deep + "/song.mod";
  const std::string out = deep + "/" + std::string(100, 'z') + ".zab";
  ASSERT_GT(out.size(), 400u);
  zabtest::WriteFileBytes(in, mod);
  EXPECT_EQ(ZABConvertMOD(in.c_str(), out.c_str()), 0);
  // A path cut short anywhere would miss this file, and a cut input path would lose its .mod
  // extension and fail to load.
  EXPECT_TRUE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace zab
