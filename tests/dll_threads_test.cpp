// The twelve calls of libzabdll from four threads at once. The calls keep one
// process-wide state and were made for one thread; a host that calls them
// from several anyway must get, for every call, one of the results the same
// calls give one after the other in some order, and every module it is told
// was written must be the module. Run under ThreadSanitizer by
// scripts/test.sh --tsan.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "container/orn_writer.h"
#include "zabdll/library_state.h"
#include "pack/pack_writer.h"
#include "support/files.h"
#include "support/module_builders.h"
#include "zabdll.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kThreads = 4;
constexpr int kRounds = 150;

zabtest::ModFixture Song(const std::string& title, uint32_t seed) {
  zabtest::ModFixture fixture;
  fixture.title = title;
  fixture.samples = {{"lead", zabtest::NoiseBytes(1500, seed)}, {"bass", zabtest::NoiseBytes(900, seed + 1)}};
  return fixture;
}

class DllThreads : public ::testing::Test {
 protected:
  // A module, its tune beside its pack, and a container of the tune and the
  // pack, all made by the library on one thread first.
  void SetUp() override {
    module_ = zabtest::MakeMod(Song("threads", 7));
    ASSERT_TRUE(zabtest::WriteFile(File("song.mod"), module_));
    ASSERT_EQ(InitZABDll(1, 4), ZAB_NO_ERROR);
    ASSERT_EQ(ZABConvertMOD(File("song.mod").c_str(), File("song.zab").c_str()), ZAB_NO_ERROR);
    std::vector<zab::PackEntry> entries;
    for (const zab::PackSample& sample : zab::State().converter->pack().entries())
      entries.push_back(zab::EntryFromPackSample(sample));
    ASSERT_EQ(FreeZABDll(), ZAB_NO_ERROR);
    const Bytes pack = zab::WritePack(zab::PackOptions{}, entries);
    Bytes tune = zabtest::ReadFile(File("song.zab"));
    ASSERT_TRUE(zabtest::WriteFile(File("song.dul"), pack));
    const Bytes unit = tune;  // a container's tune names no pack: the container's is used
    std::fill(tune.begin() + 6, tune.begin() + 32, 0);
    std::memcpy(tune.data() + 6, "song.dul", 8);
    ASSERT_TRUE(zabtest::WriteFile(File("song.zab"), tune));
    const std::vector<zab::OrnUnitInput> units = {{"PACK", 2, pack}, {"SONG", 1, unit}};
    ASSERT_TRUE(zabtest::WriteFile(File("song.orn"), zab::WriteOrn("threads", units)));
  }
  void TearDown() override { FreeZABDll(); }

  std::string File(const std::string& name) const { return dir_.File(name); }

  zabtest::TempDir dir_{true};  // in memory: the outputs are synced, and the test is about threads
  Bytes module_;
};

// What one thread saw that the calls one after the other could not give.
struct Findings {
  std::vector<std::string> lines;
  void Expect(bool ok, const std::string& what) {
    if (!ok && lines.size() < 20) lines.push_back(what);
  }
};

TEST_F(DllThreads, TheTwelveCallsFromFourThreadsGiveResultsOneAfterTheOtherWould) {
  std::vector<Findings> findings(kThreads);
  std::vector<int> modulesWritten(kThreads, 0);
  auto work = [&](int t) {
    Findings& f = findings[static_cast<size_t>(t)];
    const std::string tuneOut = File("out" + std::to_string(t) + ".zab");
    const std::string moduleOut = File("out" + std::to_string(t) + ".mod");
    const std::string unitOut = File("unit" + std::to_string(t) + ".mod");
    auto moduleIsBack = [&](const std::string& path) { return zabtest::ReadFile(path) == module_; };
    for (int round = 0; round < kRounds; ++round) {
      const std::string at = " (thread " + std::to_string(t) + ", round " + std::to_string(round) + ")";
      f.Expect(InitZABDll(1, 4) == ZAB_NO_ERROR, "InitZABDll" + at);
      char password[] = "";
      f.Expect(ZABSetPassword(password) == ZAB_NO_ERROR, "ZABSetPassword" + at);
      const char* message = ZABErrorStr(ZAB_NOT_INITED);
      f.Expect(message != nullptr && std::strcmp(message, "Not Inited") == 0, "ZABErrorStr" + at);
      f.Expect(ZABGetVersion(0, 1) == 20, "ZABGetVersion" + at);
      // Another thread may have freed the library since this one's init.
      const int32_t encoded = ZABConvertMOD(File("song.mod").c_str(), tuneOut.c_str());
      f.Expect(encoded == ZAB_NO_ERROR || encoded == ZAB_NOT_INITED, "ZABConvertMOD " + std::to_string(encoded) + at);
      std::filesystem::remove(moduleOut);
      const int32_t decoded = ZABConvertZAB(File("song.zab").c_str(), moduleOut.c_str(), round % 2);
      f.Expect(decoded == ZAB_NO_ERROR || decoded == ZAB_NOT_INITED, "ZABConvertZAB " + std::to_string(decoded) + at);
      if (decoded == ZAB_NO_ERROR) {
        f.Expect(moduleIsBack(moduleOut), "ZABConvertZAB wrote another module" + at);
        ++modulesWritten[static_cast<size_t>(t)];
      }
      const int32_t opened = ZABLoadORN(File("song.orn").c_str());
      f.Expect(opened == ZAB_NO_ERROR || opened == ZAB_ORN_ALREADY_OPEN || opened == ZAB_NOT_INITED,
               "ZABLoadORN " + std::to_string(opened) + at);
      const int32_t unit = ZABGetORNUnitID("song");
      f.Expect(unit == 1 || unit == ZAB_ORN_NOT_OPEN || unit == ZAB_NOT_INITED, "ZABGetORNUnitID " + std::to_string(unit) + at);
      const int32_t type = ZABGetORNUnitType(1);
      f.Expect(type == 1 || type == -1, "ZABGetORNUnitType " + std::to_string(type) + at);
      std::filesystem::remove(unitOut);
      const int32_t loaded = ZABLoadORNUnit(1, unitOut.c_str());
      f.Expect(loaded == ZAB_NO_ERROR || loaded == ZAB_ORN_NOT_OPEN || loaded == ZAB_NOT_INITED,
               "ZABLoadORNUnit " + std::to_string(loaded) + at);
      if (loaded == ZAB_NO_ERROR) {
        f.Expect(moduleIsBack(unitOut), "ZABLoadORNUnit wrote another module" + at);
        ++modulesWritten[static_cast<size_t>(t)];
      }
      const int32_t closed = ZABCloseORN();
      f.Expect(closed == ZAB_NO_ERROR || closed == ZAB_ORN_NOT_OPEN || closed == ZAB_NOT_INITED,
               "ZABCloseORN " + std::to_string(closed) + at);
      const int32_t freed = FreeZABDll();
      f.Expect(freed == ZAB_NO_ERROR || freed == ZAB_NOT_INITED, "FreeZABDll " + std::to_string(freed) + at);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (std::thread& thread : threads) thread.join();
  int written = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& line : findings[static_cast<size_t>(t)].lines) ADD_FAILURE() << line;
    written += modulesWritten[static_cast<size_t>(t)];
  }
  // The calls interleave, yet most conversions find the library initialised.
  EXPECT_GT(written, kThreads * kRounds / 4);
}

}  // namespace
