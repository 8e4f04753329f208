// The container calls: their result codes in the order of their checks, the
// open/closed life of a container, and tune units converted back to modules
// with their samples taken from the container's pack.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frame/library_state.h"
#include "ornwriter/orn_writer.h"
#include "zabdll.h"

namespace {

using zabtools::OrnUnitSpec;

std::vector<uint8_t> Bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A stand-in for a DUL unit: ZABLoadORN only looks for a unit of type 2, it
// does not read the pack until a unit converts.
OrnUnitSpec PackUnit(std::string id = "PACK") { return {std::move(id), 2, Bytes("DUL1 not really")}; }
OrnUnitSpec TextUnit(std::string id, std::string_view text) { return {std::move(id), 3, Bytes(text)}; }

std::vector<uint8_t> MakeOrn(const std::vector<OrnUnitSpec>& units) {
  return zabtools::WriteOrn("container calls test", units);
}

class ContainerCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("container_calls_test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(InitZABDll(1, 4), ZAB_NO_ERROR);
  }
  void TearDown() override {
    FreeZABDll();
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::string path = Path(name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::string WriteOrn(const std::string& name, const std::vector<OrnUnitSpec>& units) const {
    return WriteFile(name, MakeOrn(units));
  }

  static std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

TEST_F(ContainerCallsTest, CallersWithoutContainersAreTurnedAway) {
  std::string orn = WriteOrn("good.orn", {PackUnit()});
  struct Case {
    int32_t major, minor;  // -1: not initialised at all
    int32_t code;
  };
  for (const Case& c : {Case{-1, -1, ZAB_NOT_INITED}, Case{1, 5, ZAB_WRONG_VERSION}, Case{1, 10, ZAB_WRONG_VERSION}}) {
    FreeZABDll();
    if (c.major >= 0) {
      ASSERT_EQ(InitZABDll(c.major, c.minor), ZAB_NO_ERROR);
    }
    EXPECT_EQ(ZABLoadORN(orn.c_str()), c.code) << c.major << "." << c.minor;
    EXPECT_EQ(ZABCloseORN(), c.code);
    EXPECT_EQ(ZABGetORNUnitID("PACK"), c.code);
    EXPECT_EQ(ZABGetORNUnitType(0), -1);
    EXPECT_EQ(ZABLoadORNUnit(0, Path("out.mod").c_str()), c.code);
    EXPECT_FALSE(std::filesystem::exists(Path("out.mod")));
  }
}

TEST_F(ContainerCallsTest, OldCallersGetContainers) {
  std::string orn = WriteOrn("good.orn", {PackUnit()});
  for (auto [major, minor] : {std::pair{1, 4}, std::pair{1, 0}, std::pair{0, 200}}) {
    FreeZABDll();
    ASSERT_EQ(InitZABDll(major, minor), ZAB_NO_ERROR);
    EXPECT_EQ(ZABLoadORN(orn.c_str()), ZAB_NO_ERROR) << major << "." << minor;
    EXPECT_EQ(ZABCloseORN(), ZAB_NO_ERROR);
  }
}

TEST_F(ContainerCallsTest, LoadOrnResults) {
  std::vector<uint8_t> good = MakeOrn({{"SONG", 1, {1, 2, 3}}, PackUnit()});
  std::vector<uint8_t> wrongMagic = good;
  wrongMagic[3] = '2';
  std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  std::filesystem::create_directories(Path("dir.orn"));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // not written when empty
    int32_t code;
  };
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
    std::string path = c.bytes.empty() ? Path(c.name) : WriteFile(c.name, c.bytes);
    EXPECT_EQ(ZABLoadORN(path.c_str()), c.code) << c.name;
    // A container that did not open holds nothing.
    EXPECT_EQ(ZABGetORNUnitID("SONG"), c.code == ZAB_NO_ERROR ? 0 : ZAB_ORN_NOT_OPEN) << c.name;
  }
}

TEST_F(ContainerCallsTest, LoadingWhileOpenLeavesTheOpenContainer) {
  std::string first = WriteOrn("first.orn", {TextUnit("ONE", "1"), PackUnit()});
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
  EXPECT_EQ(ZABGetORNUnitID("PACK"), 0);
}

TEST_F(ContainerCallsTest, ContainerWithoutPackIsDroppedAndTheNextCountsFromZero) {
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
  std::vector<OrnUnitSpec> units;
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
  for (const Case& c : {Case{0, 200}, Case{1, 0}, Case{2, 255}, Case{3, 2}, Case{4, 1}, Case{5, -1}, Case{-1, -1},
                        Case{INT_MIN, -1}, Case{INT_MAX, -1}}) {
    EXPECT_EQ(ZABGetORNUnitType(c.index), c.type) << c.index;
  }
}

TEST_F(ContainerCallsTest, LoadOrnUnitChecksComeInOrder) {
  std::string orn = WriteOrn("c.orn", {TextUnit("TXT", "not a tune at all"), PackUnit(), {"EMPTY", 1, {}}});
  std::string out = Path("out.mod");
  EXPECT_EQ(ZABLoadORNUnit(0, out.c_str()), ZAB_ORN_NOT_OPEN);
  ASSERT_EQ(ZABLoadORN(orn.c_str()), ZAB_NO_ERROR);
  struct Case {
    int32_t index;
    int32_t code;
  };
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
  EXPECT_EQ(FreeZABDll(), ZAB_NO_ERROR);
  EXPECT_EQ(ZABGetORNUnitID("TXT"), ZAB_NOT_INITED);
  ASSERT_EQ(InitZABDll(1, 4), ZAB_NO_ERROR);
  EXPECT_EQ(ZABGetORNUnitID("TXT"), ZAB_ORN_NOT_OPEN);
  EXPECT_EQ(ZABCloseORN(), ZAB_ORN_NOT_OPEN);
  ASSERT_EQ(ZABLoadORN(orn.c_str()), ZAB_NO_ERROR);
  EXPECT_EQ(ZABGetORNUnitID("TXT"), 1);
}

}  // namespace
