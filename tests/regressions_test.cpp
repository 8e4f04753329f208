// Replays every input the fuzzers found a fault with, kept under
// tests/regressions/ as <what>-<n>.<target> (README.md there says what each
// caught), through the entry point of the target that found it. A replay
// that breaks a promise aborts the test program.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "harness.h"
#include "zab_harness.h"

namespace {

using Runner = std::function<void(std::span<const uint8_t>)>;

// The extension names the fuzz target, and so the input's layout: each
// module format's target is named by the format's own extension.
std::map<std::string, Runner> MakeRunners() {
  std::map<std::string, Runner> runners = {
      {".tune", zabfuzz::RunTune},
      {".pack", zabfuzz::RunPack},
      {".vorbis", zabfuzz::RunVorbis},
      {".lzo", zabfuzz::RunLzo},
      {".container", zabfuzz::RunContainer},
      {".roundtrip", zabfuzz::RunRoundTrip},
      {".tune_layout", zabfuzz::RunTuneLayout},
      {".extent", zabfuzz::RunExtent},
      {".pack_query", zabfuzz::RunPackQuery},
      {".entry_check", zabfuzz::RunEntryCheck},
      {".zab_container", zabfuzz::RunZabContainer},
  };
  for (const zab::FormatRow* row : zabfuzz::ModuleRows()) {
    const zab::ModuleType type = row->type;
    runners["." + zabfuzz::TargetName(*row)] = [type](std::span<const uint8_t> d) { zabfuzz::RunModule(type, d); };
  }
  return runners;
}

const std::map<std::string, Runner>& Runners() {
  static const std::map<std::string, Runner> runners = MakeRunners();
  return runners;
}

std::vector<std::filesystem::path> Regressions() {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(std::string(ZAB_TEST_DIR) + "/regressions"))
    if (e.path().extension() != ".md") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(Regressions, EveryKeptInputHasATargetAndALine) {
  zabtest::Bytes text = zabtest::ReadFile(std::string(ZAB_TEST_DIR) + "/regressions/README.md");
  std::string readme(text.begin(), text.end());
  for (const auto& file : Regressions()) {
    EXPECT_TRUE(Runners().count(file.extension().string())) << file;
    EXPECT_NE(readme.find(file.filename().string()), std::string::npos) << file << " is not described";
  }
}

TEST(Regressions, EveryKeptInputRunsCleanly) {
  for (const auto& file : Regressions()) {
    auto runner = Runners().find(file.extension().string());
    if (runner == Runners().end()) continue;
    SCOPED_TRACE(file.filename().string());
    zabtest::Bytes bytes = zabtest::ReadFile(file.string());
    runner->second(bytes);
  }
}

// Every module format of the table has a fuzz target named by its extension
// and a round-trip format byte that picks it, and the byte still means what it
// meant when the seeds and findings were kept: bits 0-1 number IT, XM, S3M and
// MOD, whatever the other bits hold.
TEST(FuzzTargets, EveryModuleFormatHasATargetAndARoundTripByte) {
  ASSERT_FALSE(zabfuzz::ModuleRows().empty());
  for (const zab::FormatRow* row : zabfuzz::ModuleRows()) {
    SCOPED_TRACE(row->extension);
    EXPECT_EQ(zabfuzz::ModuleTypeOfTarget(zabfuzz::TargetName(*row)), row->type);
    EXPECT_TRUE(Runners().count("." + zabfuzz::TargetName(*row)));
    const uint8_t bits = zabfuzz::RoundTripFormatBits(row->type);
    EXPECT_EQ(bits & 0x0C, 0) << "bits 2 and 3 are the pack's options";
    EXPECT_EQ(zabfuzz::RoundTripFormat(bits).type, row->type);
    EXPECT_EQ(zabfuzz::RoundTripFormat(static_cast<uint8_t>(bits | 0x0C)).type, row->type);
  }
  EXPECT_EQ(zabfuzz::TargetName(*zab::Formats().Find(zab::kTypeS3m)), "s3m");
  for (unsigned b = 0; b < 256; ++b)
    EXPECT_EQ(zabfuzz::RoundTripFormat(static_cast<uint8_t>(b)).type, static_cast<zab::ModuleType>(b & 3)) << b;
  for (const char* name : {"zab", "zal", "tune", "roundtrip", "", "IT"})
    EXPECT_EQ(zabfuzz::ModuleTypeOfTarget(name), zab::kTypeUnknown) << name;
}

}  // namespace
