// Real modules through a container: every module of the fetched corpus becomes
// a tune (one process, so the pack cache grows across them), the cache becomes
// the container's pack, and each tune unit must convert back into a module
// byte-identical to the original. Needs scripts/fetch-corpus.sh to have run.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "zabdll/library_state.h"
#include "container/orn_writer.h"
#include "pack/pack_writer.h"
#include "support/corpus.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"
#include "zabdll.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> CorpusModules() {
  std::vector<fs::path> modules;
  for (const std::string& path : zabtest::ReadCorpusList().value_or(std::vector<std::string>{})) {
    if (fs::is_regular_file(path)) modules.emplace_back(path);
  }
  return modules;
}

struct Converted {
  fs::path module;
  std::string id;
  std::vector<uint8_t> tune;
};

class CorpusContainerTest : public ::testing::Test {
 protected:
  void TearDown() override { FreeZABDll(); }
  zabtest::TempDir dir_;
};

TEST_F(CorpusContainerTest, TunesOfAContainerConvertBackToTheirModules) {
  std::vector<fs::path> modules = CorpusModules();
  if (modules.empty()) GTEST_SKIP() << "no corpus: run scripts/fetch-corpus.sh";

  // Modules to tunes in one process: each tune matches against the samples of
  // the tunes before it.
  ASSERT_EQ(InitZABDll(1, 4), ZAB_NO_ERROR);
  std::vector<Converted> tunes;
  std::vector<fs::path> refused;
  for (const fs::path& module : modules) {
    std::string tune = dir_.File("tune.zab");
    if (ZABConvertMOD(module.c_str(), tune.c_str()) != ZAB_NO_ERROR) {
      refused.push_back(module);
      continue;
    }
    char id[16];
    std::snprintf(id, sizeof id, "T%03zu", tunes.size());
    tunes.push_back({module, id, zabtest::ReadFile(tune)});
  }
  for (const fs::path& module : refused) std::cout << "not converted: " << module.string() << "\n";
  std::cout << tunes.size() << " of " << modules.size() << " modules converted\n";
  // Every format of the corpus has its handler.
  EXPECT_TRUE(refused.empty());
  ASSERT_FALSE(tunes.empty());

  const zab::SamplePack& cache = zab::State().converter->pack();
  std::vector<zab::PackEntry> entries;
  for (uint32_t i = 0; i < cache.count(); ++i) entries.push_back(zab::EntryFromPackSample(cache.entry(i)));
  zab::PackOptions options;
  options.compressed = true;
  std::vector<uint8_t> pack = zab::WritePack(options, entries);
  ASSERT_FALSE(pack.empty());

  // Tunes, a text unit, then the pack: the pack is found by its type, not its place.
  std::vector<zab::OrnUnitInput> units;
  for (const Converted& t : tunes) units.push_back({t.id, 1, t.tune});
  units.push_back({"README", 3, {'c', 'o', 'r', 'p', 'u', 's'}});
  units.push_back({"SAMPLES", 2, pack});
  std::string orn = dir_.File("corpus.orn");
  ASSERT_TRUE(zabtest::WriteFile(orn, zab::WriteOrn("corpus container", units)));

  // A fresh library: every sample must come from the container.
  ASSERT_EQ(FreeZABDll(), ZAB_NO_ERROR);
  ASSERT_EQ(InitZABDll(1, 4), ZAB_NO_ERROR);
  ASSERT_EQ(ZABLoadORN(orn.c_str()), ZAB_NO_ERROR);
  for (size_t i = 0; i < tunes.size(); ++i) {
    const Converted& t = tunes[i];
    int32_t index = ZABGetORNUnitID(t.id.c_str());
    ASSERT_EQ(index, static_cast<int32_t>(i)) << t.module;
    EXPECT_EQ(ZABGetORNUnitType(index), 1);
    std::string out = dir_.File("out.mod");
    ASSERT_EQ(ZABLoadORNUnit(index, out.c_str()), ZAB_NO_ERROR) << t.module;
    EXPECT_TRUE(zabtest::ReadFile(out) == zabtest::ReadFile(t.module.string()))
        << t.module << " differs after the round trip";
  }
  EXPECT_EQ(ZABGetORNUnitType(static_cast<int32_t>(tunes.size())), 3);
  EXPECT_EQ(ZABCloseORN(), ZAB_NO_ERROR);
  EXPECT_EQ(zab::State().converter->pack().count(), 0u);
}

}  // namespace
