// The tool's memory limit (--memory-limit, as xz's --memlimit) and its
// refusal to encode a tune no reader would rebuild, run as a user runs them.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"
#include "support/tracker_builders.h"
#include "support/zab_process.h"

namespace {

namespace fs = std::filesystem;
using zabtest::ZabRun;

ZabRun Zab(const std::vector<std::string>& args) { return zabtest::RunProcess(ZAB_CLI_PATH, args); }

std::string Show(const ZabRun& run) { return "status " + std::to_string(run.status) + "\n" + run.err + run.out; }

// A tune of ten records naming a 1 MiB entry of silence, and its pack.
void WriteTenMegabyteTune(const zabtest::TempDir& dir) {
  zabtest::TuneFixture tune;
  tune.packName = "amp.dul";
  tune.image.assign(64, 0);
  for (int i = 0; i < 10; ++i) {
    tune.image.insert(tune.image.end(), {'Z', 'A', 'B', '_'});
    zabtest::TuneRecordFixture record;
    record.sourceLength = 1 << 20;
    record.position = 64u + static_cast<uint32_t>(i) * (1u << 20);
    tune.records.push_back(record);
  }
  tune.sizeDelta = 40 - 10 * (1 << 20);
  ASSERT_TRUE(zabtest::WriteFile(dir.File("amp.zab"), zabtest::MakeTune(tune)));
  ASSERT_TRUE(zabtest::WriteFile(dir.File("amp.dul"), zabtest::SilentPack(1, 1 << 20)));
}

TEST(ZabCliBounds, AMemoryLimitRefusesATuneAskingForMoreAndSaysBoth) {
  zabtest::TempDir dir;
  WriteTenMegabyteTune(dir);
  const std::string tune = dir.File("amp.zab");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;
  };
  const Case cases[] = {
      {{"check", tune}, 0, ""},
      {{"--memory-limit", "64M", "check", tune}, 0, ""},
      {{"check", "--memory-limit", "max", tune}, 0, ""},
      {{"--memory-limit", "1MiB", "check", tune}, 1, "more than the limit of 1.0 MiB (--memory-limit)"},
      {{"--memory-limit", "4M", "decode", "-o", dir.File("out"), tune}, 1, "needs 10.0 MiB of memory"},
      {{"--memory-limit", "lots", "check", tune}, 2, "--memory-limit takes a size"},
  };
  fs::create_directory(dir.File("out"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    ZabRun run = Zab(c.args);
    EXPECT_EQ(run.status, c.status) << Show(run);
    if (!c.said.empty()) {
      EXPECT_NE(run.err.find(c.said), std::string::npos) << Show(run);
      EXPECT_NE(run.err.find("zab:"), std::string::npos) << Show(run);
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.File("out"))) << "a refused tune writes nothing";
}

TEST(ZabCliBounds, EncodeRefusesAModuleItsTuneWouldNotDecodeFrom) {
  // 193 MiB of sample: with LZO1X-coded entries a load of it would grow past
  // the 192 MiB one load may; stored raw it loads as it is read.
  zabtest::TempDir dir;
  {
    zab::test::ItModule it;
    zab::test::ItSample sample;
    sample.frames = 193u << 20;
    sample.data.assign(sample.frames, 0);
    sample.data[999] = 3;
    it.samples.push_back(std::move(sample));
    ASSERT_TRUE(zabtest::WriteFile(dir.File("big.it"), zab::test::MakeIt(it).bytes));
  }
  fs::create_directory(dir.File("lzo"));
  fs::create_directory(dir.File("raw"));
  ZabRun lzo = Zab({"encode", "--quiet", "-o", dir.File("lzo"), "-p", "big.dul", dir.File("big.it")});
  EXPECT_NE(lzo.status, 0) << Show(lzo);
  EXPECT_NE(lzo.err.find("192.0 MiB"), std::string::npos) << Show(lzo);
  EXPECT_NE(lzo.err.find("--no-lzo"), std::string::npos) << Show(lzo);
  EXPECT_FALSE(fs::exists(dir.File("lzo/big.zab"))) << "no tune the library refuses";

  ZabRun raw = Zab({"encode", "--quiet", "--no-lzo", "-o", dir.File("raw"), "-p", "big.dul", dir.File("big.it")});
  EXPECT_EQ(raw.status, 0) << Show(raw);
  ZabRun check = Zab({"check", dir.File("raw/big.zab")});
  EXPECT_EQ(check.status, 0) << Show(check);
}

}  // namespace
