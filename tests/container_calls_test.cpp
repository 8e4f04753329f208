// The container calls: their result codes in the order of their checks, the
// open/closed life of a container, and tune units converted back to modules
// with their samples taken from the container's pack.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "container/orn_writer.h"
#include "zabdll/library_state.h"
#include "pack/pack_writer.h"
#include "pack/password_sum.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"
#include "zabdll.h"

namespace {

using zab::OrnUnitInput;

// Copies the characters alone, without a terminating zero, so a unit's length is that of its text.
std::vector<uint8_t> Bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A stand-in for a DUL unit: ZABLoadORN only looks for a unit of type 2, it
// does not read the pack until a unit converts.
OrnUnitInput PackUnit(std::string id = "PACK") { return {std::move(id), 2, Bytes("DUL1 not really")}; }
OrnUnitInput TextUnit(std::string id, std::string_view text) { return {std::move(id), 3, Bytes(text)}; }

std::vector<uint8_t> MakeOrn(const std::vector<OrnUnitInput>& units) {
  return zab::WriteOrn("container calls test", units);
}

// Each test starts with the library initialised for version 1.4, the highest that InitZABDll gives
// a container object. The library's state is shared by the whole process, so it has to be released
// between tests.
class ContainerCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(InitZABDll(1, 4), ZAB_NO_ERROR); }
  // The result is ignored because a test may have freed the library already, in which case the
  // call just answers ZAB_NOT_INITED.
  void TearDown() override { FreeZABDll(); }

  std::string Path(const std::string& name) const { return dir_.File(name); }

  std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::string path = Path(name);
    EXPECT_TRUE(zabtest::WriteFile(path, bytes));
    return path;
  }

  std::string WriteOrn(const std::string& name, const std::vector<OrnUnitInput>& units) const {
    return WriteFile(name, MakeOrn(units));
  }

  zabtest::TempDir dir_;
};

TEST_F(ContainerCallsTest, CallersWithoutContainersAreTurnedAway) {
  std::string orn = WriteOrn("good.orn", {PackUnit()});
  struct Case {
    int32_t major, minor;  // -1: not initialised at all
    int32_t code;
  };
  for (const Case& c : {Case{-1, -1, ZAB_NOT_INITED}, Case{1, 5, ZAB_WRONG_VERSION}, Case{1, 10, ZAB_WRONG_VERSION}}) {
    // SetUp has initialised the library for 1.4. Freeing it first lets the -1 row run without any
    // initialisation, and the other rows start again as a newer caller.
    FreeZABDll();
    if (c.major >= 0) {
      ASSERT_EQ(InitZABDll(c.major, c.minor), ZAB_NO_ERROR);
    }
    EXPECT_EQ(ZABLoadORN(orn.c_str()), c.code) << c.major << "." << c.minor;
    EXPECT_EQ(ZABCloseORN(), c.code);
    EXPECT_EQ(ZABGetORNUnitID("PACK"), c.code);
    // This call has no room for result codes, as its values are unit types: not initialised and
    // wrong version both come out as -1.
    EXPECT_EQ(ZABGetORNUnitType(0), -1);
    EXPECT_EQ(ZABLoadORNUnit(0, Path("out.mod").c_str()), c.code);
    EXPECT_FALSE(std::filesystem::exists(Path("out.mod")));
  }
}

TEST_F(ContainerCallsTest, OldCallersGetContainers) {
  std::string orn = WriteOrn("good.orn", {PackUnit()});
  // 1.4 is the upper limit and 1.0 the lower end of major 1. For major 0 InitZABDll does not look
  // at the minor, so 0.200 counts as old although 200 is above 4.
  for (auto [major, minor] : {std::pair{1, 4}, std::pair{1, 0}, std::pair{0, 200}}) {
    FreeZABDll();
    ASSERT_EQ(InitZABDll(major, minor), ZAB_NO_ERROR);
    EXPECT_EQ(ZABLoadORN(orn.c_str()), ZAB_NO_ERROR) << major << "." << minor;
    EXPECT_EQ(ZABCloseORN(), ZAB_NO_ERROR);
  }
}

TEST_F(ContainerCallsTest, LoadOrnResults) {
  // SONG comes first, so its index is 0 whenever the container opens; the check in the loop below
  // relies on that.
  std::vector<uint8_t> good = MakeOrn({{"SONG", 1, {1, 2, 3}}, PackUnit()});
  std::vector<uint8_t> wrongMagic = good;
  // Changes the fourth byte of the file, which belongs to the magic; the rest stays valid.
  wrongMagic[3] = '2';
  std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  std::filesystem::create_directories(Path("dir.orn"));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // not written when empty
    int32_t code;
  };
  // The order matters: nothing is closed between rows, so the one container that opens must come
  // last, or the rows after it would get ZAB_ORN_ALREADY_OPEN. The empty.orn row is a valid
  // container without units, not a file without bytes.
  std::vector<Case> cases = {
      {"missing.orn", {}, ZAB_CANT_OPEN_ORN},
      {"dir.orn", {}, ZAB_CANT_OPEN_ORN},
      {"magic.orn", wrongMagic, ZAB_CANT_OPEN_ORN},
      {"cut.orn", cut, ZAB_CANT_OPEN_ORN},
      {"nopack.orn", MakeOrn({{"SONG", 1, {1}}, TextUnit("TXT", "hi")}), ZAB_ORN_NO_DUL},
      {"empty.orn", MakeOrn({}), ZAB_ORN_NO_DUL},
      {"good.orn", good, ZAB_NO_ERROR},
  };
  for (const Case& c : cases) {
    // Rows without bytes write no file, so missing.orn stays absent and dir.orn stays the
    // directory made above.
    std::string path = c.bytes.empty() ? Path(c.name) : WriteFile(c.name, c.bytes);
    EXPECT_EQ(ZABLoadORN(path.c_str()), c.code) << c.name;
    // A container that did not open holds nothing.
    EXPECT_EQ(ZABGetORNUnitID("SONG"), c.code == ZAB_NO_ERROR ? 0 : ZAB_ORN_NOT_OPEN) << c.name;
  }
}

TEST_F(ContainerCallsTest, LoadingWhileOpenLeavesTheOpenContainer) {
  std::string first = WriteOrn("first.orn", {TextUnit("ONE", "1"), PackUnit()});
  // Has three units where the first has two, and its pack at index 0 instead of 1. Had it replaced
  // the first, the ids, the type at 1 and the -1 at 2 below would all come out differently.
  std::string second = WriteOrn("second.orn", {PackUnit("OTHER"), TextUnit("TWO", "2"), TextUnit("THREE", "3")});
  ASSERT_EQ(ZABLoadORN(first.c_str()), ZAB_NO_ERROR);
  EXPECT_EQ(ZABLoadORN(second.c_str()), ZAB_ORN_ALREADY_OPEN);
  EXPECT_EQ(ZABLoadORN(first.c_str()), ZAB_ORN_ALREADY_OPEN);
  EXPECT_EQ(ZABGetORNUnitID("ONE"), 0);
  EXPECT_EQ(ZABGetORNUnitID("PACK"), 1);
  EXPECT_EQ(ZABGetORNUnitID("TWO"), ZAB_ORN_UNIT_NOT_FOUND);
  EXPECT_EQ(ZABGetORNUnitType(1), 2);
  EXPECT_EQ(ZABGetORNUnitType(2), -1);
}

TEST_F(ContainerCallsTest, ClosingTwiceReportsNotOpen) {
  std::string orn = WriteOrn("c.orn", {PackUnit()});
  EXPECT_EQ(ZABCloseORN(), ZAB_ORN_NOT_OPEN);
  ASSERT_EQ(ZABLoadORN(orn.c_str()), ZAB_NO_ERROR);
  EXPECT_EQ(ZABCloseORN(), ZAB_NO_ERROR);
  EXPECT_EQ(ZABCloseORN(), ZAB_ORN_NOT_OPEN);
  EXPECT_EQ(ZABGetORNUnitID("PACK"), ZAB_ORN_NOT_OPEN);
  EXPECT_EQ(ZABGetORNUnitType(0), -1);
  // Closed means closed for good: the next container opens afresh.
  ASSERT_EQ(ZABLoadORN(orn.c_str()), ZAB_NO_ERROR);
  // Index 0 again shows that reopening does not add to the units of the earlier opening.
  EXPECT_EQ(ZABGetORNUnitID("PACK"), 0);
}

TEST_F(ContainerCallsTest, ContainerWithoutPackIsDroppedAndTheNextCountsFromZero) {
  // Three units are read before the missing pack is noticed. If they stayed, FIRST would be found
  // at 3 instead of 0, and index 2 would still have a type.
  std::string nopack = WriteOrn("nopack.orn", {TextUnit("A", "a"), TextUnit("B", "b"), {"SONG", 1, {1}}});
  std::string good = WriteOrn("good.orn", {TextUnit("FIRST", "f"), PackUnit()});
  EXPECT_EQ(ZABLoadORN(nopack.c_str()), ZAB_ORN_NO_DUL);
  EXPECT_EQ(ZABCloseORN(), ZAB_ORN_NOT_OPEN);
  ASSERT_EQ(ZABLoadORN(good.c_str()), ZAB_NO_ERROR);
  EXPECT_EQ(ZABGetORNUnitID("FIRST"), 0);
  EXPECT_EQ(ZABGetORNUnitID("A"), ZAB_ORN_UNIT_NOT_FOUND);
  EXPECT_EQ(ZABGetORNUnitType(1), 2);
  EXPECT_EQ(ZABGetORNUnitType(2), -1);
}

TEST_F(ContainerCallsTest, UnitIdResultIsTheIndexEvenWhereItReadsAsACode) {
  std::vector<OrnUnitInput> units;
  // U0 to U15 take the indices 0 to 15, the same range as the result codes, then the pack takes 16
  // and a second U3 takes 17.
  for (int i = 0; i < 16; ++i) units.push_back(TextUnit("U" + std::to_string(i), "x"));
  units.push_back(PackUnit());
  units.push_back(TextUnit("U3", "a second U3"));
  std::string orn = WriteOrn("many.orn", units);
  EXPECT_EQ(ZABGetORNUnitID("U0"), ZAB_ORN_NOT_OPEN);
  ASSERT_EQ(ZABLoadORN(orn.c_str()), ZAB_NO_ERROR);
  struct Case {
    const char* id;
    int32_t result;
  };
  // Index 12 is the same number as the code for an unknown id, so U12 and U16 get equal answers
  // and the value alone cannot tell them apart. Ids match without regard to case, and of two equal
  // ids the first wins: u3 gives 3, not 17.
  for (const Case& c : {Case{"U0", 0}, Case{"u3", 3}, Case{"U11", 11}, Case{"U12", 12}, Case{"U14", 14},
                        Case{"u15", 15}, Case{"pack", 16}, Case{"U16", ZAB_ORN_UNIT_NOT_FOUND},
                        Case{"", ZAB_ORN_UNIT_NOT_FOUND}}) {
    EXPECT_EQ(ZABGetORNUnitID(c.id), c.result) << c.id;
  }
}

TEST_F(ContainerCallsTest, UnitTypesAndIndicesOutsideTheContainer) {
  std::string orn =
      WriteOrn("types.orn", {{"HIGH", 200, {}}, {"ZERO", 0, {}}, {"MAX", 255, {}}, PackUnit(), {"SONG", 1, {}}});
  EXPECT_EQ(ZABGetORNUnitType(0), -1);
  ASSERT_EQ(ZABLoadORN(orn.c_str()), ZAB_NO_ERROR);
  struct Case {
    int32_t index;
    int32_t type;
  };
  // Types are unsigned bytes: 200 must not turn negative, and 255 must stay apart from the -1 for
  // "no such unit". Index 5 is one past the end, and the extreme values must not wrap round into
  // the valid range.
  for (const Case& c : {Case{0, 200}, Case{1, 0}, Case{2, 255}, Case{3, 2}, Case{4, 1}, Case{5, -1}, Case{-1, -1},
                        Case{INT_MIN, -1}, Case{INT_MAX, -1}}) {
    EXPECT_EQ(ZABGetORNUnitType(c.index), c.type) << c.index;
  }
}

TEST_F(ContainerCallsTest, LoadOrnUnitChecksComeInOrder) {
  std::string orn = WriteOrn("c.orn", {TextUnit("TXT", "not a tune at all"), PackUnit(), {"EMPTY", 1, {}}});
  std::string out = Path("out.mod");
  // Index 0 exists in the file, but with nothing open the open check answers first.
  EXPECT_EQ(ZABLoadORNUnit(0, out.c_str()), ZAB_ORN_NOT_OPEN);
  ASSERT_EQ(ZABLoadORN(orn.c_str()), ZAB_NO_ERROR);
  struct Case {
    int32_t index;
    int32_t code;
  };
  // Units 0 to 2 exist but none is a tune: text, the pack itself and an empty unit. Index 3 is the
  // first outside. A bad index and a bad unit get different codes, and neither creates the output
  // file.
  for (const Case& c : {Case{-1, ZAB_ORN_UNIT_NOT_FOUND}, Case{3, ZAB_ORN_UNIT_NOT_FOUND},
                        Case{INT_MIN, ZAB_ORN_UNIT_NOT_FOUND}, Case{0, ZAB_ORN_CANT_OPEN_UNIT},
                        Case{1, ZAB_ORN_CANT_OPEN_UNIT}, Case{2, ZAB_ORN_CANT_OPEN_UNIT}}) {
    EXPECT_EQ(ZABLoadORNUnit(c.index, out.c_str()), c.code) << c.index;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.index;
  }
  // Failed unit loads leave the container open and usable.
  EXPECT_EQ(ZABGetORNUnitID("empty"), 2);
  EXPECT_EQ(ZABGetORNUnitType(1), 2);
  EXPECT_EQ(ZABCloseORN(), ZAB_NO_ERROR);
}

TEST_F(ContainerCallsTest, ReleaseWithAnOpenContainerThenInitialiseAgain) {
  std::string orn = WriteOrn("c.orn", {PackUnit(), TextUnit("TXT", "t")});
  ASSERT_EQ(ZABLoadORN(orn.c_str()), ZAB_NO_ERROR);
  // Freeing drops the open container along with the converter, without a ZABCloseORN before it.
  EXPECT_EQ(FreeZABDll(), ZAB_NO_ERROR);
  // The same question gets ZAB_NOT_INITED after the release and ZAB_ORN_NOT_OPEN after the new
  // start: the container did not survive either.
  EXPECT_EQ(ZABGetORNUnitID("TXT"), ZAB_NOT_INITED);
  ASSERT_EQ(InitZABDll(1, 4), ZAB_NO_ERROR);
  EXPECT_EQ(ZABGetORNUnitID("TXT"), ZAB_ORN_NOT_OPEN);
  EXPECT_EQ(ZABCloseORN(), ZAB_ORN_NOT_OPEN);
  ASSERT_EQ(ZABLoadORN(orn.c_str()), ZAB_NO_ERROR);
  EXPECT_EQ(ZABGetORNUnitID("TXT"), 1);
}

// Two MOD modules, every sample longer than 450 bytes so that the tune writer
// looks each one up in the cache; the second shares a sample with the first.
zabtest::ModFixture SongFixture(std::string title, std::vector<zabtest::ModSampleFixture> samples) {
  zabtest::ModFixture fixture;
  fixture.title = std::move(title);
  fixture.samples = std::move(samples);
  return fixture;
}

// Adds two real tunes and the pack entries they refer to. SetUp makes them with the library
// itself, then restarts it, so that the tests begin with an empty cache and these saved copies.
class ContainerTunesTest : public ContainerCallsTest {
 protected:
  void SetUp() override {
    ContainerCallsTest::SetUp();
    modA_ = zabtest::MakeMod(
        SongFixture("song a", {{"lead", zabtest::NoiseBytes(600, 1)}, {"bass", zabtest::NoiseBytes(900, 2)}}));
    modB_ = zabtest::MakeMod(
        SongFixture("song b", {{"pad", zabtest::NoiseBytes(700, 3)}, {"lead", zabtest::NoiseBytes(600, 1)}}));
    // The order matters, because tunes refer to samples by cache index. A's lead and bass go in
    // first; B then adds its pad and refers to the lead already there. Four samples thus make
    // three entries.
    tuneA_ = ToTune("a", modA_);
    tuneB_ = ToTune("b", modB_);
    const zab::SamplePack& cache = zab::State().converter->pack();
    cacheCount_ = cache.count();
    ASSERT_EQ(cacheCount_, 3u);  // the shared sample is stored once
    // The entries must be taken while the converter lives: cache refers into it, and FreeZABDll
    // below destroys it.
    for (const zab::PackSample& sample : cache.entries()) entries_.push_back(zab::EntryFromPackSample(sample));
    // A fresh library: whatever a unit load finds comes from the container.
    ASSERT_EQ(FreeZABDll(), ZAB_NO_ERROR);
    ASSERT_EQ(InitZABDll(1, 4), ZAB_NO_ERROR);
  }

  // Goes through the exported call, so it also adds the module's new samples to the library's
  // cache. Tests use that side effect to see what the cache holds.
  std::vector<uint8_t> ToTune(const std::string& name, const std::vector<uint8_t>& mod) {
    std::string modPath = WriteFile(name + ".mod", mod);
    std::string tunePath = Path(name + ".zab");
    EXPECT_EQ(ZABConvertMOD(modPath.c_str(), tunePath.c_str()), ZAB_NO_ERROR);
    return zabtest::ReadFile(tunePath);
  }

  // The cache as it stood after both tunes were written.
  std::vector<uint8_t> PackOfCache(const zab::PackOptions& options) const {
    return zab::WritePack(options, entries_);
  }

  // The tunes, a text unit and the pack in one container.
  std::string SongsOrn(const std::vector<uint8_t>& pack, uint8_t tuneType = 1) {
    // The indices the tests use: SONGA 0, NOTES 1, PACK 2, SONGB 3. With the pack between the
    // tunes, its place cannot be mistaken for first or last.
    return WriteOrn("songs.orn", {{"SONGA", tuneType, tuneA_}, TextUnit("NOTES", "two songs"),
                                  {"PACK", 2, pack}, {"SONGB", tuneType, tuneB_}});
  }
  std::string SongsOrn() { return SongsOrn(PackOfCache({})); }

  std::vector<uint8_t> UnitToModule(int32_t index, int32_t expected = ZAB_NO_ERROR) {
    std::string out = Path("out.mod");
    // Output of an earlier load is removed first, so the bytes returned come from this call; an
    // empty result means that no file was made.
    std::filesystem::remove(out);
    EXPECT_EQ(ZABLoadORNUnit(index, out.c_str()), expected) << "unit " << index;
    return std::filesystem::exists(out) ? zabtest::ReadFile(out) : std::vector<uint8_t>{};
  }

  // Valid only between InitZABDll and FreeZABDll, as the converter pointer is null outside them.
  size_t CacheCount() const { return zab::State().converter->pack().count(); }

  std::vector<uint8_t> modA_, modB_, tuneA_, tuneB_;
  // Snapshot of the cache after both conversions, in index order, from which the tests write their
  // packs.
  std::vector<zab::PackEntry> entries_;
  size_t cacheCount_ = 0;
};

TEST_F(ContainerTunesTest, TwoUnitsInARowComeBackAsTheirModules) {
  ASSERT_EQ(ZABLoadORN(SongsOrn().c_str()), ZAB_NO_ERROR);
  EXPECT_EQ(ZABGetORNUnitID("songa"), 0);
  EXPECT_EQ(ZABGetORNUnitID("SONGB"), 3);
  EXPECT_EQ(UnitToModule(0), modA_);
  EXPECT_EQ(UnitToModule(3), modB_);
  // A once more, after B: loading another unit must not change what the first one gives.
  EXPECT_EQ(UnitToModule(0), modA_);
  EXPECT_EQ(ZABCloseORN(), ZAB_NO_ERROR);
}

TEST_F(ContainerTunesTest, AnyUnitTypeIsReadAsATune) {
  ASSERT_EQ(ZABLoadORN(SongsOrn(PackOfCache({}), 77).c_str()), ZAB_NO_ERROR);
  EXPECT_EQ(ZABGetORNUnitType(0), 77);
  EXPECT_EQ(UnitToModule(0), modA_);
}

TEST_F(ContainerTunesTest, TheCacheKeepsTheUnitsSamplesUntilClose) {
  ASSERT_EQ(ZABLoadORN(SongsOrn().c_str()), ZAB_NO_ERROR);
  ASSERT_EQ(UnitToModule(0), modA_);
  // SONGA uses two samples, yet all three entries are in the cache: a unit load brings in the
  // whole pack.
  EXPECT_EQ(CacheCount(), cacheCount_);
  // The module matches the entries the unit load brought in: the same tune,
  // referring to the same indices, and nothing added.
  EXPECT_EQ(ToTune("a2", modA_), tuneA_);
  EXPECT_EQ(CacheCount(), cacheCount_);
  EXPECT_EQ(ZABCloseORN(), ZAB_NO_ERROR);
  EXPECT_EQ(CacheCount(), 0u);
  // With the cache empty, B's samples are added from index 0 on.
  EXPECT_NE(ToTune("b2", modB_), tuneB_);
  EXPECT_EQ(CacheCount(), 2u);
}

TEST_F(ContainerTunesTest, OutputThatCannotBeCreatedEmptiesTheCache) {
  ASSERT_EQ(ZABLoadORN(SongsOrn().c_str()), ZAB_NO_ERROR);
  std::filesystem::create_directories(Path("taken"));
  // Two ways for the output to fail: its folder does not exist, or its name is taken by a
  // directory.
  for (const std::string& out : {Path("missing/out.mod"), Path("taken")}) {
    // A good load fills the cache again in each round, so the zero count afterwards is the work of
    // the failed one.
    ASSERT_EQ(UnitToModule(0), modA_);
    ASSERT_GT(CacheCount(), 0u);
    EXPECT_EQ(ZABLoadORNUnit(0, out.c_str()), ZAB_CANT_CREATE_OUTPUT) << out;
    EXPECT_EQ(CacheCount(), 0u) << out;
  }
  EXPECT_TRUE(std::filesystem::is_directory(Path("taken")));
  EXPECT_TRUE(std::filesystem::is_empty(Path("taken")));
  // Nothing half-written is left next to where the output would have gone.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "a.mod" || name == "b.mod" || name == "a.zab" || name == "b.zab" || name == "songs.orn" ||
                name == "taken" || name == "out.mod")
        << name;
  }
  // The container stays open and usable.
  EXPECT_EQ(UnitToModule(3), modB_);
}

TEST_F(ContainerTunesTest, ExistingOutputIsReplacedWhole) {
  ASSERT_EQ(ZABLoadORN(SongsOrn().c_str()), ZAB_NO_ERROR);
  // Much longer than the module, so any old bytes left behind the new ones would show in the
  // comparison.
  std::string out = WriteFile("old.mod", std::vector<uint8_t>(100000, 0xEE));
  ASSERT_EQ(ZABLoadORNUnit(0, out.c_str()), ZAB_NO_ERROR);
  EXPECT_EQ(zabtest::ReadFile(out), modA_);
}

TEST_F(ContainerTunesTest, FailedUnitLoadsLeaveTheContainerUsable) {
  std::vector<uint8_t> cutTune(tuneA_.begin(), tuneA_.begin() + static_cast<std::ptrdiff_t>(tuneA_.size() / 2));
  std::string orn = WriteOrn("mixed.orn", {TextUnit("NOTES", "not a tune"), {"PACK", 2, PackOfCache({})},
                                           {"CUT", 1, cutTune}, {"SONGA", 1, tuneA_}, {"EMPTY", 1, {}}});
  ASSERT_EQ(ZABLoadORN(orn.c_str()), ZAB_NO_ERROR);
  // Text, the pack itself, half a tune and an empty unit. The good tune at 3 is loaded after each,
  // so a failure that left damage behind would be pinned to its unit.
  for (int32_t index : {0, 1, 2, 4}) {
    EXPECT_TRUE(UnitToModule(index, ZAB_ORN_CANT_OPEN_UNIT).empty()) << index;
    EXPECT_EQ(UnitToModule(3), modA_) << "after unit " << index;
  }
}

TEST_F(ContainerTunesTest, PackUnitThatIsNoPackFailsTheUnitLoad) {
  std::string orn = WriteOrn("nopack.orn", {{"SONGA", 1, tuneA_}, PackUnit()});
  // Opening succeeds because a unit of type 2 is all it asks for; the contents are found wanting
  // when a tune needs its samples.
  ASSERT_EQ(ZABLoadORN(orn.c_str()), ZAB_NO_ERROR);
  EXPECT_TRUE(UnitToModule(0, ZAB_ORN_CANT_OPEN_UNIT).empty());
}

TEST_F(ContainerTunesTest, OnlyTheFirstPackUnitServes) {
  std::string orn = WriteOrn("twopacks.orn", {{"SONGA", 1, tuneA_}, {"GOOD", 2, PackOfCache({})}, PackUnit("BAD")});
  ASSERT_EQ(ZABLoadORN(orn.c_str()), ZAB_NO_ERROR);
  EXPECT_EQ(UnitToModule(0), modA_);
  ASSERT_EQ(ZABCloseORN(), ZAB_NO_ERROR);
  // The same units with the bad pack first. The good one behind it is not tried as a fallback, so
  // the load fails.
  orn = WriteOrn("twopacks2.orn", {{"SONGA", 1, tuneA_}, PackUnit("BAD"), {"GOOD", 2, PackOfCache({})}});
  ASSERT_EQ(ZABLoadORN(orn.c_str()), ZAB_NO_ERROR);
  EXPECT_TRUE(UnitToModule(0, ZAB_ORN_CANT_OPEN_UNIT).empty());
}

TEST_F(ContainerTunesTest, ThePackStreamServesOnlyUnitLoads) {
  // A tune file beside no pack cannot be converted, open container or not.
  std::string tune = WriteFile("lone.zab", tuneA_);
  std::string out = Path("lone.mod");
  EXPECT_EQ(ZABConvertZAB(tune.c_str(), out.c_str(), 0), ZAB_CANT_OPEN_FILE);
  ASSERT_EQ(ZABLoadORN(SongsOrn().c_str()), ZAB_NO_ERROR);
  ASSERT_EQ(UnitToModule(0), modA_);
  // By now the cache holds the samples this tune needs, but converting a file still looks for a
  // pack beside it, and there is none.
  EXPECT_EQ(ZABConvertZAB(tune.c_str(), out.c_str(), 0), ZAB_CANT_OPEN_FILE);
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(ContainerTunesTest, ScrambledPackTakesThePasswordOfTheMoment) {
  zab::PackOptions options;
  options.compressed = true;
  options.scrambled = true;
  // The pack is scrambled with the sum of "Secret", while the password set below is "SECRET",
  // which ZABSetPassword lower-cases before taking the sum. The load succeeds because the sum does
  // not depend on case.
  options.passwordSum = zab::PasswordSum("Secret");
  ASSERT_EQ(ZABLoadORN(SongsOrn(PackOfCache(options)).c_str()), ZAB_NO_ERROR);
  // Arrays, not string literals, because ZABSetPassword writes the lower-case text back into the
  // buffer.
  char right[] = "SECRET";
  char wrong[] = "guess";
  // A wrong password fails the unit's load, as a missing pack does, instead
  // of giving a module of noise.
  ZABSetPassword(wrong);
  EXPECT_EQ(UnitToModule(0, ZAB_ORN_CANT_OPEN_UNIT), std::vector<uint8_t>{});
  char none[] = "";
  ZABSetPassword(none);
  EXPECT_EQ(UnitToModule(3, ZAB_ORN_CANT_OPEN_UNIT), std::vector<uint8_t>{});
  // The container stays open throughout. A new password takes effect at the next unit load,
  // without opening it again.
  ZABSetPassword(right);
  EXPECT_EQ(UnitToModule(0), modA_);
  EXPECT_EQ(UnitToModule(3), modB_);
  // Neither FreeZABDll nor InitZABDll touches the password, so the right one would otherwise carry
  // over into later tests.
  ZABSetPassword(none);
}

}  // namespace

namespace {

// NotFound (666) is also an index a unit can have: it must never be taken
// for the pack's.
TEST_F(ContainerCallsTest, TheNotFoundNumberIsNeverTakenForThePacksIndex) {
  struct Case {
    const char* what;
    uint32_t units;                 // tune units, type 1
    std::optional<uint32_t> packAt;  // where the one pack unit goes
    int32_t code;
  };
  // 667 units is the smallest container that has an index 666, and 700 goes well past it. A pack
  // at 666 itself counts as no pack, while its neighbours 665 and 667 are found, so just that one
  // index is affected.
  const Case cases[] = {
      {"667 units, none a pack", 667, std::nullopt, ZAB_ORN_NO_DUL},
      {"700 units, none a pack", 700, std::nullopt, ZAB_ORN_NO_DUL},
      {"the only pack at index 666", 700, 666, ZAB_ORN_NO_DUL},
      {"the only pack at index 665", 700, 665, ZAB_NO_ERROR},
      {"the only pack at index 667", 700, 667, ZAB_NO_ERROR},
  };
  for (const Case& c : cases) {
    std::vector<OrnUnitInput> units;
    for (uint32_t i = 0; i < c.units; ++i) units.push_back({"T" + std::to_string(i), 1, {1}});
    // The pack takes the place of a tune unit instead of being inserted, so the count and the
    // other indices stay as they were.
    if (c.packAt) units[*c.packAt] = PackUnit();
    std::string path = WriteOrn("many.orn", units);
    EXPECT_EQ(ZABLoadORN(path.c_str()), c.code) << c.what;
    if (c.code == ZAB_NO_ERROR) {
      // Unit 666 exists here, with a single byte as its contents. The code says that it is not a
      // tune, not that the index is unknown.
      EXPECT_EQ(ZABLoadORNUnit(666, Path("out.mod").c_str()), ZAB_ORN_CANT_OPEN_UNIT) << c.what;
      EXPECT_EQ(ZABCloseORN(), ZAB_NO_ERROR);
    } else {
      EXPECT_EQ(ZABCloseORN(), ZAB_ORN_NOT_OPEN) << c.what;
    }
  }
}

TEST_F(ContainerCallsTest, NullArgumentsGetTheCallsFailureResult) {
  EXPECT_EQ(ZABLoadORN(nullptr), ZAB_CANT_OPEN_ORN);
  // The same null id gets three answers in this test: not open here, not found with a container
  // open, and not initialised after the release. The state of the library is checked before the
  // argument.
  EXPECT_EQ(ZABGetORNUnitID(nullptr), ZAB_ORN_NOT_OPEN);
  std::string path = WriteOrn("one.orn", {PackUnit(), {"SONG", 1, {1}}});
  ASSERT_EQ(ZABLoadORN(path.c_str()), ZAB_NO_ERROR);
  EXPECT_EQ(ZABGetORNUnitID(nullptr), ZAB_ORN_UNIT_NOT_FOUND);
  EXPECT_EQ(ZABLoadORNUnit(1, nullptr), ZAB_ORN_CANT_OPEN_UNIT);  // not a tune: fails before the output
  EXPECT_EQ(ZABCloseORN(), ZAB_NO_ERROR);
  ASSERT_EQ(FreeZABDll(), ZAB_NO_ERROR);
  EXPECT_EQ(ZABGetORNUnitID(nullptr), ZAB_NOT_INITED);
}

}  // namespace
