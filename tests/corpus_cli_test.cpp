// The zab tool on the real-module corpus (scripts/fetch-corpus.sh): every
// module comes back byte-identical through encode and decode, raw and with
// LZO and a password, through verify and through a container (decoded from
// it and from its extracted units), and every tune passes check; a Vorbis pack
// is smaller than the raw one and every module decoded from it still plays
// for its full length in libopenmpt.
#include <gtest/gtest.h>
#include <libopenmpt/libopenmpt.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

#include "support/corpus.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"
#include "support/zab_process.h"

// Debian's libopenmpt 0.6 frees with free() what it allocated with new[]
// (nothrow), which AddressSanitizer reports as a mismatch inside the library
// on every module it destroys. The check stays on for the zab processes this
// test runs; only this binary, which hosts libopenmpt, goes without it.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }

namespace {

namespace fs = std::filesystem;
using zabtest::ZabRun;

using zabtest::Zab;

auto& Show = zabtest::Described;

std::vector<uint8_t> Bytes(const fs::path& path) { return zabtest::ReadFile(path.string()); }

using zabtest::Corpus;
using zabtest::FindCorpus;
using zabtest::TuneOf;

// Where decode puts the module made from the tune of `module`.
fs::path Decoded(const fs::path& tunes, const fs::path& folder, const fs::path& module) {
  return folder / zabtest::DecodedName(tunes, module);
}

class CorpusCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FindCorpus(corpus_)) GTEST_SKIP() << "no corpus; run scripts/fetch-corpus.sh";
  }
  fs::path Dir(const std::string& name) const { return fs::path(temp_.path()) / name; }

  void Encode(const std::vector<std::string>& options, const std::string& out,
              const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = {"encode", "-o", Dir(out).string(), "-p", "corpus.dul"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(corpus_.root.string());
    ZabRun run = Zab(args, env);
    ASSERT_EQ(run.status, 0) << Show(run);
    EXPECT_NE(run.out.find("(" + std::to_string(corpus_.modules.size()) + " encoded, 0 failed)"), std::string::npos)
        << run.out;
  }
  void Decode(const std::string& from, const std::string& to, const std::vector<std::string>& env = {}) {
    ZabRun run = Zab({"decode", "-o", Dir(to).string(), Dir(from).string()}, env);
    ASSERT_EQ(run.status, 0) << Show(run);
  }
  void ExpectAllIdentical(const std::string& tunes, const std::string& folder) {
    for (const fs::path& module : corpus_.modules)
      EXPECT_TRUE(Bytes(Decoded(Dir(tunes), Dir(folder), module)) == Bytes(corpus_.root / module)) << module;
  }
  void ExpectCheckPasses(const std::string& folder, const std::vector<std::string>& env = {}) {
    ZabRun run = Zab({"check", Dir(folder).string()}, env);
    ASSERT_EQ(run.status, 0) << Show(run);
    // Every tune, and the pack.
    EXPECT_NE(run.out.find("(" + std::to_string(corpus_.modules.size() + 1) + " passed, 0 failed)"), std::string::npos)
        << run.out;
  }
  void ExpectVerifyIdentical(const std::vector<std::string>& options, const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = {"verify"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(corpus_.root.string());
    ZabRun run = Zab(args, env);
    ASSERT_EQ(run.status, 0) << Show(run);
    for (const fs::path& module : corpus_.modules)
      EXPECT_NE(run.out.find("identical  " + (corpus_.root / module).string() + "\n"), std::string::npos) << module;
  }

  Corpus corpus_;
  zabtest::TempDir temp_;
};

TEST_F(CorpusCli, EveryModuleComesBackByteIdentical) {
  ASSERT_NO_FATAL_FAILURE(Encode({}, "raw"));
  ASSERT_NO_FATAL_FAILURE(Decode("raw", "back"));
  ExpectAllIdentical("raw", "back");
  ExpectCheckPasses("raw");
  ExpectVerifyIdentical({});
}

TEST_F(CorpusCli, EveryModuleComesBackByteIdenticalFromACompressedScrambledPack) {
  const std::vector<std::string> env = {"ZAB_PASSWORD=Tracker Tunes 1996"};
  ASSERT_NO_FATAL_FAILURE(Encode({"--lzo"}, "lzo", env));
  ASSERT_NO_FATAL_FAILURE(Decode("lzo", "back", env));
  ExpectAllIdentical("lzo", "back");
  ExpectCheckPasses("lzo", env);
  ZabRun wrong = Zab({"check", Dir("lzo").string()}, {"ZAB_PASSWORD=Tracker Tunes 1997"});
  EXPECT_EQ(wrong.status, 1) << "another password is noticed";
  // Every tune that takes a sample from the pack fails; one whose samples the
  // module keeps in its own bytes needs no entry.
  for (const auto& e : fs::directory_iterator(Dir("lzo"))) {
    if (e.path().extension() != ".zab") continue;
    ZabRun info = Zab({"info", "--json", e.path().string()});
    bool needsEntries = info.out.find("\"pack_entry\"") != std::string::npos;
    bool failed = wrong.err.find(e.path().string() + ": wrong password, or none given") != std::string::npos;
    EXPECT_EQ(failed, needsEntries) << e.path();
  }
  ExpectVerifyIdentical({"--lzo"}, env);
}

TEST_F(CorpusCli, AContainerOfAllTheTunesGivesTheSameModules) {
  ASSERT_NO_FATAL_FAILURE(Encode({}, "raw"));
  ZabRun create = Zab({"orn", "create", Dir("all.orn").string(), "-p", (Dir("raw") / "corpus.dul").string(),
                       Dir("raw").string()});
  ASSERT_EQ(create.status, 0) << Show(create);
  ZabRun decode = Zab({"decode", "--orn", Dir("all.orn").string(), "-o", Dir("back").string()});
  ASSERT_EQ(decode.status, 0) << Show(decode);
  // orn create prints each unit's ID and the tune it holds.
  std::map<fs::path, std::string> idOfTune;
  std::istringstream lines(create.out);
  for (std::string id, path; lines >> id >> path;) {
    idOfTune[fs::path(path).lexically_relative(Dir("raw"))] = id;
    lines.ignore(1 << 20, '\n');
  }
  // And through files: orn extract writes the pack under the name the tunes
  // record, so the extracted tunes decode beside it.
  ZabRun extract = Zab({"orn", "extract", Dir("all.orn").string(), "-o", Dir("units").string()});
  ASSERT_EQ(extract.status, 0) << Show(extract);
  ZabRun fromFiles = Zab({"decode", "-o", Dir("back2").string(), Dir("units").string()});
  ASSERT_EQ(fromFiles.status, 0) << Show(fromFiles);
  // The container keeps the tunes' and modules' file names: both ways give
  // each module its own name back, as decoding the tune files does.
  for (const fs::path& module : corpus_.modules) {
    fs::path tune = TuneOf(Dir("raw"), module).lexically_relative(Dir("raw"));
    ASSERT_EQ(idOfTune.count(tune), 1u) << tune;
    EXPECT_TRUE(Bytes(Decoded(Dir("raw"), Dir("back"), module)) == Bytes(corpus_.root / module)) << module;
    EXPECT_TRUE(Bytes(Decoded(Dir("raw"), Dir("back2"), module)) == Bytes(corpus_.root / module)) << module;
  }
}

// libopenmpt, with nothing logged: the decoded module must load and render
// for its whole duration.
struct Rendered {
  bool loaded = false;
  double duration = 0;
  uint64_t frames = 0;
  std::vector<int16_t> mix;
};

constexpr int32_t kRenderRate = 8000;

Rendered Render(const std::vector<uint8_t>& module) {
  Rendered r;
  int error = 0;
  openmpt_module* mod = openmpt_module_create_from_memory2(module.data(), module.size(), openmpt_log_func_silent,
                                                           nullptr, openmpt_error_func_ignore, nullptr, &error,
                                                           nullptr, nullptr);
  if (mod == nullptr) return r;
  r.loaded = true;
  r.duration = openmpt_module_get_duration_seconds(mod);
  std::vector<int16_t> buffer(4096);
  for (size_t n; (n = openmpt_module_read_mono(mod, kRenderRate, buffer.size(), buffer.data())) > 0;) {
    r.frames += n;
    r.mix.insert(r.mix.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  openmpt_module_destroy(mod);
  return r;
}

// dB of the decoded module's render against the original's.
constexpr double kMinMixSnr = 6.0;

double MixSignalToNoise(const std::vector<int16_t>& original, const std::vector<int16_t>& decoded) {
  double signal = 0, noise = 0;
  for (size_t i = 0; i < std::min(original.size(), decoded.size()); ++i) {
    double e = double(original[i]) - double(decoded[i]);
    signal += double(original[i]) * original[i];
    noise += e * e;
  }
  if (noise == 0) return INFINITY;
  return 10 * std::log10(signal / noise);
}

TEST_F(CorpusCli, AVorbisPackIsSmallerAndEveryDecodedModulePlaysForItsFullLength) {
  ASSERT_NO_FATAL_FAILURE(Encode({}, "raw"));
  ASSERT_NO_FATAL_FAILURE(Encode({"--vorbis", "0.4"}, "vorbis"));
  uintmax_t raw = fs::file_size(Dir("raw") / "corpus.dul");
  uintmax_t vorbis = fs::file_size(Dir("vorbis") / "corpus.dul");
  std::cout << "corpus pack: raw " << raw << " bytes, Vorbis (quality 0.4) " << vorbis << " bytes\n";
  RecordProperty("raw_pack_bytes", std::to_string(raw));
  RecordProperty("vorbis_pack_bytes", std::to_string(vorbis));
  EXPECT_LT(vorbis, raw - raw / 10) << "the Vorbis pack should save at least a tenth";

  ASSERT_NO_FATAL_FAILURE(Decode("vorbis", "back"));
  for (const fs::path& module : corpus_.modules) {
    Rendered original = Render(Bytes(corpus_.root / module));
    Rendered decoded = Render(Bytes(Decoded(Dir("vorbis"), Dir("back"), module)));
    ASSERT_TRUE(original.loaded) << module;
    EXPECT_TRUE(decoded.loaded) << module;
    EXPECT_EQ(decoded.duration, original.duration) << module;
    EXPECT_GT(decoded.duration, 0) << module;
    // The render ends where the song ends: exactly where the original's does,
    // and near the duration libopenmpt estimates (which misses a second or
    // so in a few modules, the original's render included).
    EXPECT_EQ(decoded.frames, original.frames) << module;
    EXPECT_NEAR(static_cast<double>(decoded.frames), decoded.duration * kRenderRate, kRenderRate * 2.0) << module;
    // A lossy copy of signed PCM sounds like the original; one of delta or
    // unsigned bytes would play as noise.
    EXPECT_GT(MixSignalToNoise(original.mix, decoded.mix), kMinMixSnr) << module;
  }
}

TEST_F(CorpusCli, VerifyWithVorbisKeepsEverythingButTheSampleData) {
  ZabRun run = Zab({"verify", "--vorbis", "0.4", corpus_.root.string()});
  ASSERT_EQ(run.status, 0) << Show(run);
  EXPECT_NE(run.out.find("worst signal-to-noise ratio by format:"), std::string::npos) << run.out;
  std::cout << run.out.substr(run.out.find("pack entries:"));
}

}  // namespace
