// Replays every input the fuzzers found a fault with, kept under
// tests/regressions/ as <what>-<n>.<target> (README.md there says what each
// caught), through the entry point of the target that found it. A replay
// that breaks a promise aborts the test program.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "harness.h"

namespace {

using Runner = void (*)(std::span<const uint8_t>);

void RunIt(std::span<const uint8_t> d) { zabfuzz::RunModule(zab::kTypeIt, d); }
void RunXm(std::span<const uint8_t> d) { zabfuzz::RunModule(zab::kTypeXm, d); }
void RunS3m(std::span<const uint8_t> d) { zabfuzz::RunModule(zab::kTypeS3m, d); }
void RunMod(std::span<const uint8_t> d) { zabfuzz::RunModule(zab::kTypeMod, d); }

// The extension names the fuzz target, and so the input's layout.
const std::map<std::string, Runner>& Runners() {
  static const std::map<std::string, Runner> runners = {
      {".it", RunIt},
      {".xm", RunXm},
      {".s3m", RunS3m},
      {".mod", RunMod},
      {".tune", zabfuzz::RunTune},
      {".pack", zabfuzz::RunPack},
      {".vorbis", zabfuzz::RunVorbis},
      {".lzo", zabfuzz::RunLzo},
      {".container", zabfuzz::RunContainer},
      {".roundtrip", zabfuzz::RunRoundTrip},
  };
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

}  // namespace
