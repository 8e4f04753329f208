// zab encode stores every sample of the real-module corpus once: two copies
// of the corpus in one run give the pack of one copy, and encoding the corpus
// again onto its own pack with --append adds no entry.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/bytes.h"
#include "support/corpus.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"
#include "support/zab_process.h"

namespace {

namespace fs = std::filesystem;

// The entry count of a 1.36 pack, at offset 8.
uint32_t EntryCount(const fs::path& pack) {
  std::vector<uint8_t> bytes = zabtest::ReadFile(pack.string());
  if (bytes.size() < 12) return 0;
  return zabtest::U32LEAt(bytes, 8);
}

class CorpusCliEncode : public ::testing::Test {
 protected:
  void SetUp() override {
    auto list = zabtest::ReadCorpusList();
    if (!list) GTEST_SKIP() << "no corpus; run scripts/fetch-corpus.sh";
    for (const std::string& m : *list) {
      std::string ext = zabtest::LowerExtension(m);
      if (ext == ".it" || ext == ".xm" || ext == ".s3m" || ext == ".mod") modules_.push_back(m);
    }
    ASSERT_FALSE(modules_.empty());
  }
  fs::path Dir(const std::string& name) const { return fs::path(temp_.path()) / name; }
  // A folder of links to every module, under names of its own.
  fs::path Copy(const std::string& name) const {
    fs::path folder = Dir("in") / name;
    fs::create_directories(folder);
    for (size_t i = 0; i < modules_.size(); ++i) {
      const std::string link = name + "_" + std::to_string(i) + fs::path(modules_[i]).extension().string();
      fs::create_symlink(modules_[i], folder / link);
    }
    return folder;
  }
  void Encode(const std::string& out, std::vector<std::string> extra, const std::vector<fs::path>& inputs) {
    std::vector<std::string> args = {"encode", "--lzo", "--fast", "-o", Dir(out).string(), "-p", "pack.dul"};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const fs::path& input : inputs) args.push_back(input.string());
    zabtest::ZabRun run = zabtest::RunProcess(ZAB_CLI_PATH, args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }

  std::vector<std::string> modules_;
  zabtest::TempDir temp_;
};

TEST_F(CorpusCliEncode, TwoCopiesGiveThePackOfOne) {
  Encode("one", {}, {Copy("a")});
  Encode("two", {}, {Copy("b"), Copy("c")});
  const uint32_t entries = EntryCount(Dir("one") / "pack.dul");
  EXPECT_GT(entries, 0u);
  EXPECT_EQ(EntryCount(Dir("two") / "pack.dul"), entries);
  EXPECT_EQ(fs::file_size(Dir("two") / "pack.dul"), fs::file_size(Dir("one") / "pack.dul"));
}

TEST_F(CorpusCliEncode, AppendingTheSameModulesAddsNoEntry) {
  Encode("out", {}, {Copy("first")});
  const uint32_t entries = EntryCount(Dir("out") / "pack.dul");
  Encode("out", {"--append"}, {Copy("again")});
  EXPECT_EQ(EntryCount(Dir("out") / "pack.dul"), entries);
}

}  // namespace
