// zab encode stores every sample of the real-module corpus once: two copies
// of the corpus in one run give the pack of one copy, and encoding the corpus
// again onto its own pack with --append adds no entry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "support/bytes.h"
#include "support/corpus.h"
#include "support/module_builders.h"
#include "support/ordinary_user.h"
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

// Every file of a folder by name, with its bytes.
std::map<std::string, std::vector<uint8_t>> Contents(const fs::path& folder) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& file : fs::directory_iterator(folder))
    files[file.path().filename().string()] = zabtest::ReadFile(file.path().string());
  return files;
}

// An ordinary user's `zab encode` of the corpus: the tunes are named as that
// user may name them (root names them in ways no one else can), and come out
// byte for byte as root's, the user's own; run again, existing outputs are
// refused without -f and replaced with it, whatever stood there.
TEST_F(CorpusCliEncode, AnOrdinaryUsersRunGivesRootsFilesAndKeepsTheRules) {
  if (!zabtest::OrdinaryUserAvailable()) GTEST_SKIP() << zabtest::kNoOrdinaryUser;
  zabtest::OrdinaryUserDir home;
  const std::string tool = zabtest::ToolForOrdinaryUser(ZAB_CLI_PATH, home);
  // The corpus is fetched into root's home: the user gets copies.
  const fs::path in = fs::path(home.path()) / "in";
  fs::create_directory(in);
  for (size_t i = 0; i < modules_.size(); ++i)
    fs::copy_file(modules_[i], in / ("m" + std::to_string(i) + fs::path(modules_[i]).extension().string()));
  const fs::path out = fs::path(home.path()) / "out";
  auto encode = [&](const fs::path& folder, std::vector<std::string> extra, bool ordinary) {
    std::vector<std::string> args = {"encode", "--lzo", "--fast", "-o", folder.string(), "-p", "pack.dul"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(in.string());
    return zabtest::RunProcess(tool, args, {}, "", ordinary);
  };

  zabtest::ZabRun run = encode(Dir("root"), {}, false);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto roots = Contents(Dir("root"));
  ASSERT_EQ(roots.size(), modules_.size() + 2) << "the tunes, the pack and its checksum file";

  run = encode(out, {}, true);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(Contents(out) == roots) << "a new folder: the same files as root's";
  for (const auto& file : fs::directory_iterator(out)) {
    struct stat info {};
    ASSERT_EQ(::stat(file.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid() == 0 ? zabtest::kNobodyUser : ::geteuid()) << file.path();
  }

  // Without -f nothing is replaced: not with the pack there, and not tunes
  // when only the pack is gone (a new pack would rebuild them into other
  // modules).
  const fs::path tune = out / roots.begin()->first;
  run = encode(out, {}, true);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(Contents(out) == roots) << "refused without -f";
  fs::remove(out / "pack.dul");
  zabtest::WriteFile(tune.string(), std::vector<uint8_t>{'o', 'l', 'd'});
  run = encode(out, {}, true);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("is not there, but " + std::to_string(modules_.size() - 1) + " tunes beside it name it"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(zabtest::ReadFile(tune.string()), (std::vector<uint8_t>{'o', 'l', 'd'})) << "refused without -f";
  EXPECT_FALSE(fs::exists(out / "pack.dul"));

  // With -f everything is replaced by the user's own new files: a
  // read-only tune, a link (its target untouched), a FIFO.
  auto names = roots.begin();
  const fs::path readOnly = out / (++names)->first, link = out / (++names)->first, fifo = out / (++names)->first;
  fs::permissions(readOnly, fs::perms::owner_read);
  fs::remove(link);
  const fs::path elsewhere = fs::path(home.path()) / "elsewhere.zab";
  zabtest::WriteFile(elsewhere.string(), std::vector<uint8_t>{'m', 'i', 'n', 'e'});
  fs::create_symlink(elsewhere, link);
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_TRUE(home.Give(link.string()));
  ASSERT_TRUE(home.Give(fifo.string()));
  run = encode(out, {"-f"}, true);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(Contents(out) == roots) << "-f: the same files as root's";
  for (const fs::path& replaced : {tune, readOnly, link, fifo})
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(replaced))) << replaced;
  EXPECT_EQ(zabtest::ReadFile(elsewhere.string()), (std::vector<uint8_t>{'m', 'i', 'n', 'e'})) << "not written through";
}

}  // namespace
