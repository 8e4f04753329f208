// The container reader: magic and version handling, ID and type look-ups, and
// containers that run past the end of their file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "container/orn_pack.h"
#include "container/orn_writer.h"
#include "support/pack_fixtures.h"

// Builds ORN containers in memory, damages some of them, writes them to a temporary folder and
// reads them back through OrnPack. The writer's byte layout is pinned first, because later cases
// patch the magic, version, count and size at fixed offsets. A good read appends units and
// replaces the banner, while a refused one returns 1 and leaves both as they were. Several cases
// therefore put a unit in the pack beforehand, so that a partial change would show.
ZABTEST_RECORD_ALLOCATIONS()

namespace {

using zab::NotFound;
using zab::OrnPack;
using zab::OrnUnitInput;

class OrnPackTest : public ::testing::Test {
 protected:
  // The default name gives the same path on each call within a test, so a test that wants two
  // containers side by side must pass its own names.
  std::string Write(const std::vector<uint8_t>& bytes, const std::string& name = "c.orn") {
    std::string path = dir_.File(name);
    EXPECT_TRUE(zabtest::WriteFile(path, bytes));
    return path;
  }

  // GoogleTest builds a new fixture for each test, so files written by one test are not seen by
  // another.
  zabtest::TempDir dir_;
};

std::vector<uint8_t> Bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<uint8_t> MakeOrn(std::vector<OrnUnitInput> units, std::string_view banner = "test banner") {
  return zab::WriteOrn(banner, units);
}

// The search for a NUL stops at the field's size, so a banner that fills the field without a
// terminator is still read within bounds.
std::string BannerText(const OrnPack& pack) {
  return std::string(pack.banner().data(), strnlen(pack.banner().data(), pack.banner().size()));
}

TEST_F(OrnPackTest, WriterLaysOutHeaderAndUnits) {
  std::vector<uint8_t> file = MakeOrn({{"AB", 7, {0xAA, 0xBB}}}, "hi");
  // The header is 4 bytes of magic, 2 of version, 100 of banner and 4 of count, 110 in all. Each
  // unit adds 1 byte of type, 8 of ID and 4 of size, 13 in all, and here 2 bytes of data.
  ASSERT_EQ(file.size(), 110u + 13u + 2u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "ORN1");
  EXPECT_EQ(file[4], 1);
  EXPECT_EQ(file[5], 0);
  EXPECT_EQ(file[6], 'h');
  // "hi" takes offsets 6 and 7, so offset 8 is the first byte of padding.
  EXPECT_EQ(file[8], 0);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 106, file.begin() + 110), (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(file[110], 7);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 111, file.begin() + 119),
            (std::vector<uint8_t>{'A', 'B', 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 119, file.end()), (std::vector<uint8_t>{2, 0, 0, 0, 0xAA, 0xBB}));
}

TEST_F(OrnPackTest, NewPackHoldsNothingAndTheFixedBanner) {
  OrnPack pack;
  EXPECT_EQ(pack.count(), 0u);
  EXPECT_EQ(pack.UnitAt(0), nullptr);
  EXPECT_EQ(BannerText(pack), "ORN container - zab");
}

TEST_F(OrnPackTest, MagicIsComparedWithoutRegardToCase) {
  struct Case {
    const char* magic;
    int32_t result;
  };
  for (const Case& c : {Case{"ORN1", 0}, Case{"orn1", 0}, Case{"oRn1", 0}, Case{"ORN2", 1}, Case{"DUL1", 1},
                        Case{"ORN ", 1}}) {
    std::vector<uint8_t> file = MakeOrn({{"T", 1, {1, 2, 3}}});
    std::copy(c.magic, c.magic + 4, file.begin());
    OrnPack pack;
    // With one unit already held, an accepted file gives a count of 2 and a refused one leaves 1.
    pack.AddUnit(Bytes("old"), "OLD", 3);
    EXPECT_EQ(pack.ReadFile(Write(file)), c.result) << c.magic;
    EXPECT_EQ(pack.count(), c.result == 0 ? 2u : 1u) << c.magic;
    EXPECT_EQ(BannerText(pack), c.result == 0 ? "test banner" : "ORN container - zab") << c.magic;
  }
}

TEST_F(OrnPackTest, VersionBytesAreIgnored) {
  for (auto [major, minor] : {std::pair{1, 0}, std::pair{0, 0}, std::pair{2, 7}, std::pair{255, 255}}) {
    std::vector<uint8_t> file = MakeOrn({{"T", 1, {9}}});
    file[4] = static_cast<uint8_t>(major);
    file[5] = static_cast<uint8_t>(minor);
    OrnPack pack;
    ASSERT_EQ(pack.ReadFile(Write(file)), 0) << major << "." << minor;
    ASSERT_EQ(pack.count(), 1u);
    EXPECT_EQ(pack.UnitAt(0)->data, std::vector<uint8_t>{9});
  }
}

TEST_F(OrnPackTest, MissingFilesAndDirectoriesAreRefused) {
  OrnPack pack;
  EXPECT_EQ(pack.ReadFile(dir_.File("absent.orn")), 1);
  EXPECT_EQ(pack.ReadFile(dir_.path()), 1);
  EXPECT_EQ(pack.ReadFile(""), 1);
  EXPECT_EQ(pack.count(), 0u);
}

TEST_F(OrnPackTest, ReadsTypesIdsAndDataInOrder) {
  OrnPack pack;
  ASSERT_EQ(pack.ReadFile(Write(MakeOrn({{"SONG1", 1, {1, 2}}, {"PACK", 2, {3, 4, 5}}, {"INFO", 200, {6}}}))), 0);
  ASSERT_EQ(pack.count(), 3u);
  EXPECT_EQ(pack.UnitAt(0)->Id(), "SONG1");
  EXPECT_EQ(pack.UnitAt(1)->type, 2);
  EXPECT_EQ(pack.UnitAt(1)->data, (std::vector<uint8_t>{3, 4, 5}));
  EXPECT_EQ(pack.UnitAt(2)->type, 200);
  EXPECT_EQ(pack.UnitAt(2)->size(), 1u);
  EXPECT_EQ(pack.UnitAt(3), nullptr);
  // A bounds check that added one to this index would wrap to 0 and let it through.
  EXPECT_EQ(pack.UnitAt(0xFFFFFFFFu), nullptr);
}

TEST_F(OrnPackTest, EightCharacterIdHasNoTerminatorAndMatchesLongerText) {
  OrnPack pack;
  ASSERT_EQ(pack.ReadFile(Write(MakeOrn({{"ABCDEFGH", 1, {}}}))), 0);
  EXPECT_EQ(pack.UnitAt(0)->Id(), "ABCDEFGH");
  struct Case {
    const char* text;
    uint32_t index;
  };
  // Only the first eight characters of the text count, so "ABCDEFGHIJ" matches. "ABCDEFG" does
  // not, because it ends where the ID still has its H.
  for (const Case& c : {Case{"abcdefgh", 0}, Case{"ABCDEFGH", 0}, Case{"ABCDEFGHIJ", 0}, Case{"abcdefghxyz", 0},
                        Case{"ABCDEFG", NotFound}, Case{"", NotFound}}) {
    EXPECT_EQ(pack.FindById(c.text), c.index) << c.text;
  }
}

TEST_F(OrnPackTest, IdEndsAtItsFirstZeroByte) {
  OrnPack pack;
  // The explicit length carries the bytes after the NUL into the string; a bare literal would stop
  // at "AB".
  ASSERT_EQ(pack.ReadFile(Write(MakeOrn({{std::string("AB\0xx", 5), 1, {}}}))), 0);
  const zab::OrnUnit* unit = pack.UnitAt(0);
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(unit->Id(), "AB");
  for (size_t i = 2; i < unit->id.size(); ++i) EXPECT_EQ(unit->id[i], 0) << i;
  EXPECT_EQ(pack.FindById("AB"), 0u);
  EXPECT_EQ(pack.FindById("ab"), 0u);
  EXPECT_EQ(pack.FindById("ABC"), NotFound);
  EXPECT_EQ(pack.FindById("A"), NotFound);
  EXPECT_EQ(pack.FindById(std::string_view("AB\0zz", 5)), 0u);  // the text ends at its NUL too
}

TEST_F(OrnPackTest, DuplicateIdsGiveTheLowerIndex) {
  OrnPack pack;
  // "X" takes index 0, so the expected answer of 1 cannot come from a look-up that merely defaults
  // to the first unit.
  ASSERT_EQ(pack.ReadFile(Write(MakeOrn({{"X", 3, {}}, {"DUP", 1, {1}}, {"dup", 2, {2}}}))), 0);
  EXPECT_EQ(pack.FindById("DUP"), 1u);
  EXPECT_EQ(pack.FindById("Dup"), 1u);
}

TEST_F(OrnPackTest, FindByTypeCountsWithinOneType) {
  OrnPack pack;
  ASSERT_EQ(pack.ReadFile(Write(MakeOrn({{"A", 1, {}}, {"B", 3, {}}, {"C", 2, {}}, {"D", 2, {}}}))), 0);
  struct Case {
    uint32_t n;
    uint8_t type;
    uint32_t index;
  };
  // The number n counts from zero among units of the given type. The types are 1, 3, 2, 2, so n =
  // 1 of type 2 passes over index 2 and gives 3.
  for (const Case& c : {Case{0, 2, 2}, Case{1, 2, 3}, Case{2, 2, NotFound}, Case{0, 1, 0}, Case{1, 1, NotFound},
                        Case{0, 3, 1}, Case{0, 9, NotFound}}) {
    // A uint8_t would be streamed as a character, so it is widened to print as a number.
    EXPECT_EQ(pack.FindByType(c.n, c.type), c.index) << c.n << " of type " << int{c.type};
  }
}

TEST_F(OrnPackTest, UnitAtIndex666ReadsAsNotFound) {
  OrnPack pack;
  // The fillers take indices 0 to 665, which puts the next unit at exactly 666.
  for (int i = 0; i < 666; ++i) pack.AddUnit({}, "FILL", 1);
  EXPECT_EQ(pack.AddUnit(Bytes("x"), "LAST", 9), 666u);
  EXPECT_EQ(pack.FindById("LAST"), NotFound);
  EXPECT_EQ(pack.FindByType(0, 9), NotFound);
  ASSERT_NE(pack.UnitAt(666), nullptr);  // the unit is there; only the look-ups cannot name it
}

TEST_F(OrnPackTest, UnitOfSizeZeroIsHeldEmpty) {
  OrnPack pack;
  // The second unit checks that reading goes on directly after the empty unit's size field.
  ASSERT_EQ(pack.ReadFile(Write(MakeOrn({{"EMPTY", 5, {}}, {"NEXT", 6, {7, 8}}}))), 0);
  ASSERT_EQ(pack.count(), 2u);
  EXPECT_EQ(pack.UnitAt(0)->size(), 0u);
  EXPECT_TRUE(pack.UnitAt(0)->data.empty());
  EXPECT_EQ(pack.UnitAt(1)->data, (std::vector<uint8_t>{7, 8}));
}

TEST_F(OrnPackTest, ReadFileAppendsAfterHeldUnits) {
  OrnPack pack;
  ASSERT_EQ(pack.ReadFile(Write(MakeOrn({{"ONE", 1, {1}}, {"TWO", 2, {2}}}, "first"), "a.orn")), 0);
  ASSERT_EQ(pack.ReadFile(Write(MakeOrn({{"THREE", 3, {3}}}, "second"), "b.orn")), 0);
  ASSERT_EQ(pack.count(), 3u);
  EXPECT_EQ(pack.FindById("three"), 2u);
  EXPECT_EQ(pack.UnitAt(2)->data, std::vector<uint8_t>{3});
  EXPECT_EQ(BannerText(pack), "second");
}

TEST_F(OrnPackTest, AddUnitCopiesAtMostEightIdCharacters) {
  OrnPack pack;
  std::vector<uint8_t> data = {1, 2, 3};
  EXPECT_EQ(pack.AddUnit(data, "LONGERTHANEIGHT", 4), 0u);
  // Changing the source after the call shows that the unit holds its own copy of the data.
  data[0] = 99;
  EXPECT_EQ(pack.UnitAt(0)->Id(), "LONGERTH");
  EXPECT_EQ(pack.UnitAt(0)->data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(pack.AddUnit({}, std::string_view("AB\0CD", 5), 4), 1u);
  EXPECT_EQ(pack.UnitAt(1)->Id(), "AB");
}

TEST_F(OrnPackTest, ClearDropsUnitsAndKeepsTheBanner) {
  OrnPack pack;
  // Loading a banner other than the fixed one lets the last check tell a kept banner from a reset
  // one.
  ASSERT_EQ(pack.ReadFile(Write(MakeOrn({{"A", 1, {1}}}, "kept"))), 0);
  pack.Clear();
  EXPECT_EQ(pack.count(), 0u);
  EXPECT_EQ(pack.UnitAt(0), nullptr);
  EXPECT_EQ(pack.FindById("A"), NotFound);
  EXPECT_EQ(BannerText(pack), "kept");
}

TEST_F(OrnPackTest, ContainerCutAtAnyLengthIsRefusedWhole) {
  std::vector<uint8_t> full = MakeOrn({{"SONG", 1, {1, 2, 3, 4}}, {"EMPTY", 4, {}}, {"PACK", 2, {5, 6}}}, "cut");
  // The full file is 110 + 17 + 13 + 15 = 155 bytes. At length 127 the header and all of "SONG"
  // are present, yet the read must fail because the count still says 3.
  for (size_t length = 0; length < full.size(); ++length) {
    OrnPack pack;
    pack.AddUnit(Bytes("old"), "OLD", 3);
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(pack.ReadFile(Write(cut)), 1) << length;
    // This check is fatal because the next line dereferences unit 0.
    ASSERT_EQ(pack.count(), 1u) << length;
    EXPECT_EQ(pack.UnitAt(0)->Id(), "OLD");
    EXPECT_EQ(BannerText(pack), "ORN container - zab") << length;
  }
  OrnPack pack;
  EXPECT_EQ(pack.ReadFile(Write(full)), 0);
  EXPECT_EQ(pack.count(), 3u);
}

TEST_F(OrnPackTest, CountsAndSizesBeyondTheFileAreNotAllocatedFor) {
  // One empty unit's worth of bytes after the header; the count and the size
  // claim far more.
  struct Case {
    uint32_t count;
    uint32_t size;
  };
  // The file is 123 bytes long. A count of 2 leaves no bytes for the second unit, and a size of 1
  // runs one byte past the end. A size of 0xFFFFFFFF added to 123 in 32 bits would wrap to 122 and
  // seem to fit.
  for (const Case& c : {Case{0xFFFFFFFFu, 0}, Case{4000000000u, 0}, Case{1000000, 0}, Case{2, 0},
                        Case{1, 0xFFFFFFFFu}, Case{1, 1}}) {
    std::vector<uint8_t> file = MakeOrn({{"U", 1, {}}});
    // The count sits at offset 106 and the first unit's size at 119, after the 110-byte header,
    // the type and the ID. Both are stored low byte first.
    for (size_t i = 0; i < 4; ++i) file[106 + i] = static_cast<uint8_t>(c.count >> (8 * i));
    for (size_t i = 0; i < 4; ++i) file[119 + i] = static_cast<uint8_t>(c.size >> (8 * i));
    std::string path = Write(file);
    OrnPack pack;
    // The probe starts after the file, path and pack are made, so that their setup comes before
    // it.
    zabtest::AllocationProbe probe;
    EXPECT_EQ(pack.ReadFile(path), 1) << c.count << " " << c.size;
    EXPECT_LT(probe.Largest(), 4096u) << c.count << " " << c.size;
    EXPECT_EQ(pack.count(), 0u);
  }
}

}  // namespace
