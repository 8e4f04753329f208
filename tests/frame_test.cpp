// The lifecycle, information and password calls, and the checks every
// exported call makes before it does any work.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zabdll/library_state.h"
#include "zabdll.h"

namespace {

// Tests start with the library uninitialised and call InitZABDll themselves with the version they
// need, as nothing here does it for them.
class FrameTest : public ::testing::Test {
 protected:
  // The result is ignored because a test may have freed the library already, which makes this call
  // answer ZAB_NOT_INITED. The password value is not reset by it and carries over into the next
  // test.
  void TearDown() override { FreeZABDll(); }
};

// Every call that needs an initialised library, with what it answers then.
void ExpectUninitialisedAnswers() {
  EXPECT_EQ(ZABConvertZAB("a.zab", "a.mod", 0), ZAB_NOT_INITED);
  EXPECT_EQ(ZABConvertMOD("a.mod", "a.zab"), ZAB_NOT_INITED);
  // Not initialised comes before any look at the paths.
  EXPECT_EQ(ZABConvertMOD("a.zab", "b.zab"), ZAB_NOT_INITED);
  EXPECT_EQ(ZABConvertMOD("a.txt", "b.zab"), ZAB_NOT_INITED);
  EXPECT_EQ(ZABConvertZAB("a.mod", "a.it", 0), ZAB_NOT_INITED);
  EXPECT_EQ(ZABLoadORN("a.orn"), ZAB_NOT_INITED);
  EXPECT_EQ(ZABCloseORN(), ZAB_NOT_INITED);
  EXPECT_EQ(ZABGetORNUnitID("x"), ZAB_NOT_INITED);
  // This call returns a unit type rather than a result code, so its failure answer is -1.
  EXPECT_EQ(ZABGetORNUnitType(0), -1);
  EXPECT_EQ(ZABLoadORNUnit(0, "a.mod"), ZAB_NOT_INITED);
  EXPECT_EQ(FreeZABDll(), ZAB_NOT_INITED);
}

TEST_F(FrameTest, CallsBeforeInitAndAfterFreeAnswerNotInited) {
  ExpectUninitialisedAnswers();
  ASSERT_EQ(InitZABDll(1, 10), ZAB_NO_ERROR);
  ASSERT_EQ(FreeZABDll(), ZAB_NO_ERROR);
  ExpectUninitialisedAnswers();
}

TEST_F(FrameTest, InitAcceptsVersionsUpTo110) {
  struct Case {
    int32_t major, minor, result;
    bool container;
  };
  // The highest version accepted is 1.10: 1.11 fails on its minor and 2.0 on its major. A
  // container object is made up to 1.4 and no longer at 1.5, while 0.200 gets one since its major
  // is 0.
  const Case cases[] = {
      {1, 10, ZAB_NO_ERROR, false}, {1, 11, ZAB_WRONG_VERSION, false}, {2, 0, ZAB_WRONG_VERSION, false},
      {0, 200, ZAB_NO_ERROR, true}, {1, 4, ZAB_NO_ERROR, true},         {1, 5, ZAB_NO_ERROR, false},
      {-3, 999, ZAB_NO_ERROR, false},  // any major below 1 passes; its low byte 0xFD gets no container
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    // An accepted case leaves the library initialised and a refused one does not undo that, so
    // without this call the ZAB_NOT_INITED check below would see the previous case's state.
    FreeZABDll();
    EXPECT_EQ(InitZABDll(c.major, c.minor), c.result);
    if (c.result != ZAB_NO_ERROR) {
      EXPECT_EQ(FreeZABDll(), ZAB_NOT_INITED) << "a refused version leaves the library uninitialised";
      continue;
    }
    EXPECT_EQ(zab::State().container != nullptr, c.container);
    if (!c.container) {
      // The file does not exist, yet the answer is about the version: the lack of a container
      // object is reported before the path matters.
      EXPECT_EQ(ZABLoadORN("missing.orn"), ZAB_WRONG_VERSION);
    }
  }
}

TEST_F(FrameTest, RefusedVersionLeavesAnInitialisedLibraryAsItWas) {
  ASSERT_EQ(InitZABDll(1, 4), ZAB_NO_ERROR);
  auto* converter = zab::State().converter.get();
  EXPECT_EQ(InitZABDll(1, 11), ZAB_WRONG_VERSION);
  EXPECT_EQ(zab::State().converter.get(), converter);
  EXPECT_NE(zab::State().container, nullptr);
}

TEST_F(FrameTest, SecondInitReplacesTheObjects) {
  ASSERT_EQ(InitZABDll(1, 4), ZAB_NO_ERROR);
  ASSERT_NE(zab::State().container, nullptr);
  // No FreeZABDll comes between the two inits, so the container made for 1.4 has to be dropped by
  // the second init itself.
  ASSERT_EQ(InitZABDll(1, 10), ZAB_NO_ERROR);
  EXPECT_EQ(zab::State().container, nullptr);
  EXPECT_NE(zab::State().converter, nullptr);
  EXPECT_EQ(zab::State().openPackStream, nullptr);
  EXPECT_EQ(FreeZABDll(), ZAB_NO_ERROR);
  // Inits are not counted: one free undoes both.
  EXPECT_EQ(FreeZABDll(), ZAB_NOT_INITED);
}

TEST_F(FrameTest, ErrorStrCoversCodesZeroToFifteen) {
  EXPECT_STREQ(ZABErrorStr(0), "No Error");
  EXPECT_STREQ(ZABErrorStr(10), "ORN already ppened, close with ZABCloseORN");
  EXPECT_STREQ(ZABErrorStr(15), "Not Inited");
  EXPECT_EQ(ZABErrorStr(16), nullptr) << "no message past the last code";
  EXPECT_EQ(ZABErrorStr(-1), nullptr);
  for (int32_t code = 0; code <= 15; ++code) EXPECT_NE(ZABErrorStr(code), nullptr);
}

TEST_F(FrameTest, GetVersionReportsTheFourVersions) {
  struct Case {
    int32_t part;
    uint32_t which;
    int32_t value;
  };
  // Part 0 is the minor number and part 1 the major, so the rows read 1.10, 1.20, 1.36 and 1.0. A
  // selector past 3 gives 0 for either part.
  const Case cases[] = {{0, 0, 10}, {1, 0, 1}, {0, 1, 20}, {1, 1, 1}, {0, 2, 36},
                        {1, 2, 1},  {0, 3, 0}, {1, 3, 1},  {1, 4, 0}, {0, 0xFFFFFFFFu, 0}};
  for (const Case& c : cases) EXPECT_EQ(ZABGetVersion(c.part, c.which), c.value) << c.part << "," << c.which;
}

TEST_F(FrameTest, PasswordIsLowerCasedInPlaceAndSummedAsSignedBytes) {
  char upper[] = "SeCrEt";
  char lower[] = "secret";
  EXPECT_EQ(ZABSetPassword(upper), 0);
  int32_t first = zab::State().passwordValue;
  EXPECT_STREQ(upper, "secret");
  ZABSetPassword(lower);
  EXPECT_EQ(zab::State().passwordValue, first);
  EXPECT_EQ(first, 's' + 'e' + 'c' + 'r' + 'e' + 't');

  // The sum is 97 - 1 = 96; read as an unsigned byte, 0xFF would make it 352.
  char high[] = "a\xFF";  // 0xFF counts as -1
  ZABSetPassword(high);
  EXPECT_EQ(zab::State().passwordValue, 'a' - 1);

  char empty[] = "";
  ZABSetPassword(empty);
  EXPECT_EQ(zab::State().passwordValue, 0);
}

TEST_F(FrameTest, PasswordWorksBeforeInitAndSurvivesFreeAndInit) {
  char text[] = "Key";
  ZABSetPassword(text);
  ASSERT_EQ(InitZABDll(1, 10), ZAB_NO_ERROR);
  ASSERT_EQ(FreeZABDll(), ZAB_NO_ERROR);
  ASSERT_EQ(InitZABDll(1, 10), ZAB_NO_ERROR);
  EXPECT_EQ(zab::State().passwordValue, 'k' + 'e' + 'y');
}

}  // namespace

namespace {

TEST_F(FrameTest, PasswordSumsAreDefinedForEveryText) {
  struct Case {
    std::string text;
    int32_t value;
  };
  // 20,000,000 * 122 is 2,440,000,000, which wraps to -1,854,967,296. 17,602,324 * 122 is
  // 2,147,483,528, and one more 'z' would pass 2,147,483,647. The wrapped value is multiplied as
  // unsigned because signed overflow is undefined.
  const Case cases[] = {
      {"", 0},
      {"abc", 97 + 98 + 99},
      {"ABC", 97 + 98 + 99},
      {"\xFF\x80", -1 - 128},
      // 20,000,000 'z' pass 2^31 - 1: the total wraps as 32-bit arithmetic does.
      {std::string(20000000, 'z'), static_cast<int32_t>(static_cast<uint32_t>(20000000u * 122u))},
      {std::string(17602324, 'z'), 17602324 * 122},  // the longest that fits
  };
  for (const Case& c : cases) {
    // The call lower-cases its argument in place, so it gets a copy of the const case.
    std::string text = c.text;
    EXPECT_EQ(ZABSetPassword(text.data()), 0);
    EXPECT_EQ(zab::State().passwordValue, c.value) << c.text.size();
  }
  // Leaves 294 as the password value, in place of the last case's huge sum, for whatever runs
  // next.
  ZABSetPassword(std::string("abc").data());
}

TEST_F(FrameTest, NullArgumentsGetTheCallsFailureResult) {
  std::string text = "Key";
  ZABSetPassword(text.data());
  int32_t before = zab::State().passwordValue;
  EXPECT_EQ(ZABSetPassword(nullptr), 0);
  EXPECT_EQ(zab::State().passwordValue, before);  // nothing to set
  ASSERT_EQ(InitZABDll(1, 10), 0);
  struct Case {
    const char* what;
    int32_t result;
    int32_t expected;
  };
  // The calls run while this table is being filled, so the init above has to come first or they
  // would all answer ZAB_NOT_INITED.
  const Case cases[] = {
      {"ZABConvertZAB without input", ZABConvertZAB(nullptr, "out.mod", 0), ZAB_NOT_A_ZAB},
      {"ZABConvertZAB without output", ZABConvertZAB("missing.zab", nullptr, 0), ZAB_CANT_OPEN_FILE},
      {"ZABConvertMOD without input", ZABConvertMOD(nullptr, "out.zab"), ZAB_CANT_OPEN_FILE},
      {"ZABConvertMOD without output", ZABConvertMOD("missing.mod", nullptr), ZAB_CANT_OPEN_FILE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
}

}  // namespace
