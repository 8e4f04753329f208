// The tool's memory limit (--memory-limit, as xz's --memlimit) and its
// refusal to encode a tune no reader would rebuild, run as a user runs them.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/fixture_modules.h"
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

// A module file far larger than its headers say, or past the 1 GiB a module
// may be to become a tune, is refused from its size and first bytes (the
// files are sparse: 3 GiB of nothing on disk), by each command that would
// read it whole; the same modules at their own size are taken.
TEST(ZabCliBounds, AFileFarLargerThanItsHeadersSayIsRefusedBeforeItIsRead) {
  zabtest::TempDir dir;
  const uint64_t huge = uint64_t{3} << 30;
  const zabtest::Bytes xm = zabtest::MakeFixtureXm(zabtest::kTrackerSamples);
  const zabtest::Bytes mod = zabtest::MakeFixtureMod(zabtest::kModSampleBytes);
  auto write = [&](const std::string& name, const zabtest::Bytes& bytes, uint64_t size) {
    ASSERT_TRUE(zabtest::WriteFile(dir.File(name), bytes));
    fs::resize_file(dir.File(name), size);
  };
  write("zeros.xm", {}, huge);
  write("padded.xm", xm, huge);
  write("padded.mod", mod, huge);
  write("zeros.mod", {}, huge);  // no signature: a 15-sample MOD's first bytes tell nothing
  write("past.mod", mod, (uint64_t{1} << 30) + 1);
  write("small.xm", xm, xm.size());
  struct Case {
    const char* file;
    const char* said;  // by every command; "" when the module is taken
  };
  const Case cases[] = {
      {"zeros.xm", "not a Fast Tracker 2 module"},
      {"padded.xm", "its headers say it takes"},
      {"padded.mod", "its headers say it takes"},
      {"zeros.mod", "more than the 1.0 GiB a module may be to become a tune"},
      {"past.mod", "its headers say it takes"},
      {"small.xm", ""},
  };
  for (const Case& c : cases) {
    for (const std::string command : {"verify", "info", "encode"}) {
      SCOPED_TRACE(std::string(c.file) + ", " + command);
      const std::string out = dir.File("out-" + command);
      std::vector<std::string> args = {command, dir.File(c.file)};
      if (command == "encode") args = {"encode", "--quiet", "-o", out, "-p", "p.dul", dir.File(c.file)};
      const ZabRun run = Zab(args);
      if (std::string(c.said).empty()) {
        EXPECT_EQ(run.status, 0) << Show(run);
        continue;
      }
      EXPECT_EQ(run.status, 1) << Show(run);
      EXPECT_NE(run.err.find(c.said), std::string::npos) << Show(run);
      EXPECT_NE(run.err.find(c.file), std::string::npos) << "the message names the file: " << Show(run);
      EXPECT_FALSE(fs::exists(out + "/" + fs::path(c.file).stem().string() + ".zab"));
    }
  }
}

}  // namespace
