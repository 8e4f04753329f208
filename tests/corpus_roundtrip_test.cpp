// Real modules through the exported calls: every module of the corpus becomes
// a tune while the pack cache grows, the cache is written as the pack the
// tunes name, and every tune must come back as its module byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <iostream>
#include <set>

#include "zabdll/library_state.h"
#include "support/corpus.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"
#include "support/tune_checks.h"
#include "tune/tune_format.h"
#include "zabdll.h"

namespace zab {
namespace {

using Bytes = std::vector<uint8_t>;

// Formats whose handler is complete: their modules must convert. Modules of
// any other format are converted when a handler can import them and
// reported when none can.
const std::set<std::string> kRequiredFormats = {".it", ".xm", ".s3m", ".mod"};

constexpr char kPackName[] = "corpus.dul";

// The records of a tune the library wrote, which must be a well-formed 1.20 tune.
std::vector<SampleReference> TuneRecords(const Bytes& tune) {
  zabtest::ParsedTune parsed = zabtest::ParseTune120(tune);
  EXPECT_EQ(parsed.fault, "");
  return parsed.records;
}

void NamePack(const std::string& tunePath) {
  Bytes tune = zabtest::ReadFile(tunePath);
  ASSERT_GE(tune.size(), 32u);
  std::fill(tune.begin() + 6, tune.begin() + 32, 0);
  std::memcpy(tune.data() + 6, kPackName, std::strlen(kPackName));
  zabtest::WriteFileBytes(tunePath, tune);
}

struct Converted {
  std::string module;
  std::string tune;
};

class CorpusRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<std::vector<std::string>> list = zabtest::ReadCorpusList();
    if (!list) GTEST_SKIP() << "no corpus list at " << zabtest::CorpusListPath() << "; run scripts/fetch-corpus.sh";
    modules = *list;
    AddTruncatedCopies();
    ASSERT_EQ(InitZABDll(1, 10), 0);
  }
  void TearDown() override { FreeZABDll(); }

  // Real MODs cut short inside their sample data, as damaged downloads are:
  // the cut samples are stored as far as they go and come back as they were.
  void AddTruncatedCopies() {
    std::vector<std::string> cut;
    for (const std::string& module : modules) {
      if (zabtest::LowerExtension(module) != ".mod") continue;
      Bytes bytes = zabtest::ReadFile(module);
      bytes.resize(bytes.size() * 3 / 4 | 1);
      cut.push_back(dir.File("cut" + std::to_string(cut.size()) + ".mod"));
      zabtest::WriteFileBytes(cut.back(), bytes);
    }
    modules.insert(modules.end(), cut.begin(), cut.end());
  }

  // Converts every module into a tune; reports the ones that fail.
  std::vector<Converted> ConvertAll() {
    std::vector<Converted> done;
    for (size_t i = 0; i < modules.size(); ++i) {
      const std::string& module = modules[i];
      const std::string tune = dir.File("t" + std::to_string(i) + ".zab");
      int32_t code = ZABConvertMOD(module.c_str(), tune.c_str());
      if (code == 0) {
        done.push_back({module, tune});
      } else if (kRequiredFormats.count(zabtest::LowerExtension(module))) {
        ADD_FAILURE() << module << ": ZABConvertMOD gave " << code;
      } else {
        std::cout << "[ skipped  ] " << module << ": ZABConvertMOD gave " << code << "\n";
      }
    }
    return done;
  }

  std::vector<std::string> modules;
  zabtest::TempDir dir;
};

TEST_F(CorpusRoundTrip, EveryModuleComesBackByteForByte) {
  std::vector<Converted> converted = ConvertAll();
  ASSERT_FALSE(converted.empty());
  TuneConverter& converter = *State().converter;
  zabtest::WriteCacheAsPack(dir.File(kPackName), converter.pack());
  // Dated back, so that the pack counts as settled and its directory is kept.
  struct timespec past {};
  ::clock_gettime(CLOCK_REALTIME, &past);
  past.tv_sec -= 3600;
  const struct timespec times[2] = {past, past};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.File(kPackName).c_str(), times, 0), 0);
  for (const Converted& c : converted) NamePack(c.tune);

  // Converted again without clearing the cache, each module finds an entry
  // for every sample longer than 450 bytes: only the heads of joined samples
  // and the short samples are new.
  for (const Converted& c : converted) {
    const uint32_t before = converter.pack().count();
    const std::string again = dir.File("again.zab");
    ASSERT_EQ(ZABConvertMOD(c.module.c_str(), again.c_str()), 0) << c.module;
    for (const SampleReference& rec : TuneRecords(zabtest::ReadFile(again))) {
      if (rec.sourceLength <= kMinMatchLength) continue;
      const uint32_t used = rec.transform == SampleTransform::Joined ? rec.parameter : rec.packIndex;
      if (used < before) continue;
      // A 16-bit sample with a trailing half value is never matched.
      const PackSample& entry = converter.pack().entry(rec.packIndex);
      if (entry.bits != 8 && entry.length() % 2 != 0) continue;
      ADD_FAILURE() << c.module << ": a sample of " << rec.sourceLength << " bytes was added again";
    }
  }

  // The first decode walks the pack; every later one finds its directory
  // kept, whether the call released the pack cache or not, and in whatever
  // order the tunes come: the modules must not change.
  struct Pass {
    int32_t releasePack;
    bool backwards;
  };
  for (const Pass& pass : {Pass{0, false}, Pass{1, false}, Pass{0, true}, Pass{1, true}}) {
    SCOPED_TRACE("releasePack " + std::to_string(pass.releasePack) + (pass.backwards ? ", backwards" : ""));
    for (size_t k = 0; k < converted.size(); ++k) {
      const Converted& c = converted[pass.backwards ? converted.size() - 1 - k : k];
      const std::string out = dir.File("back.bin");
      ASSERT_EQ(ZABConvertZAB(c.tune.c_str(), out.c_str(), pass.releasePack), 0) << c.module;
      EXPECT_TRUE(zabtest::ReadFile(out) == zabtest::ReadFile(c.module)) << c.module << " differs";
    }
  }
  std::cout << "[ corpus   ] " << converted.size() << " of " << modules.size() << " modules round-tripped\n";
}

}  // namespace
}  // namespace zab
