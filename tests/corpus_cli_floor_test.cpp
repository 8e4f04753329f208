// The floor on Vorbis entries on the real-module corpus: encoded with zab
// encode --min-snr (the default floor) and, side by side, with -q 3, every
// module decoded again; each sample measured against the original as zab
// verify measures it, and each module rendered with libopenmpt before and
// after. No sample of the floored pack falls below the floor; the test says
// which sample is the worst under each, how many -q 3 leaves below the
// floor, what the mix keeps and what the floor costs in pack bytes.
#include <gtest/gtest.h>
#include <libopenmpt/libopenmpt.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/corpus.h"
#include "support/files.h"
#include "support/zab_process.h"

// Debian's libopenmpt 0.6 frees with free() what it allocated with new[]
// (see corpus_cli_test.cpp); only this binary, which hosts it, goes without
// the check.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zabtest::ZabRun;

constexpr double kDefaultFloor = 20.0;  // what --min-snr alone holds
constexpr int32_t kRenderRate = 8000;

ZabRun Zab(const std::vector<std::string>& args) { return zabtest::RunProcess(ZAB_CLI_PATH, args, {}); }

std::string Show(const ZabRun& run) {
  return "exit " + std::to_string(run.status) + "\nstdout:\n" + run.out.substr(0, 4000) + "\nstderr:\n" + run.err;
}

std::vector<uint8_t> Bytes(const fs::path& path) { return zabtest::ReadFile(path.string()); }

double SignalToNoise(std::span<const uint8_t> a, std::span<const uint8_t> b, uint32_t bits) {
  const size_t width = bits == 16 ? 2 : 1;
  double signal = 0, noise = 0;
  for (size_t i = 0; i + width <= a.size(); i += width) {
    auto value = [&](std::span<const uint8_t> p) {
      return width == 1 ? double(static_cast<int8_t>(p[i])) : double(static_cast<int16_t>(p[i] | (p[i + 1] << 8)));
    };
    const double x = value(a), e = x - value(b);
    signal += x * x;
    noise += e * e;
  }
  if (noise == 0) return std::numeric_limits<double>::infinity();
  if (signal == 0) return -std::numeric_limits<double>::infinity();
  return 10 * std::log10(signal / noise);
}

std::vector<int16_t> Render(const std::vector<uint8_t>& module) {
  std::vector<int16_t> mix;
  int error = 0;
  openmpt_module* mod = openmpt_module_create_from_memory2(module.data(), module.size(), openmpt_log_func_silent,
                                                           nullptr, openmpt_error_func_ignore, nullptr, &error,
                                                           nullptr, nullptr);
  if (mod == nullptr) return mix;
  std::vector<int16_t> buffer(4096);
  for (size_t n; (n = openmpt_module_read_mono(mod, kRenderRate, buffer.size(), buffer.data())) > 0;)
    mix.insert(mix.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  openmpt_module_destroy(mod);
  return mix;
}

double MixSignalToNoise(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  double signal = 0, noise = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const double e = double(a[i]) - double(b[i]);
    signal += double(a[i]) * a[i];
    noise += e * e;
  }
  return noise == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(signal / noise);
}

// Where decode puts a module's tune's module, as corpus_cli_test.cpp finds
// it: the tune named after the module, its whole name, or its path with '_'
// for '/', the most specific that exists.
std::string Flat(const fs::path& module) {
  std::string flat;
  for (const fs::path& part : module) flat += (flat.empty() ? "" : "_") + part.string();
  return flat;
}

fs::path Decoded(const fs::path& tunes, const fs::path& folder, const fs::path& module) {
  std::string stem = module.stem().string();
  for (const std::string& name : {Flat(module), module.filename().string(), module.stem().string()})
    if (fs::exists(tunes / (name + ".zab"))) {
      stem = name;
      break;
    }
  const bool hasIt = zabtest::LowerExtension(stem) == zabtest::LowerExtension(module.string());
  return folder / (hasIt ? stem : stem + module.extension().string());
}

struct Worst {
  double snr = std::numeric_limits<double>::infinity();
  std::string where;
};

struct Measured {
  uintmax_t packBytes = 0;
  json vorbis;                 // encode's report of the lossy run
  Worst sample;                // over the samples that came back changed
  std::vector<double> moduleWorst;  // each module's worst changed sample
  uint32_t changed = 0;
  uint32_t belowFloor = 0;
  Worst mix;
};

std::string Db(double v) {
  std::ostringstream s;
  s.precision(1);
  s << std::fixed << v << " dB";
  return s.str();
}

class CorpusFloor : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<std::vector<std::string>> list = zabtest::ReadCorpusList();
    if (!list || list->empty()) GTEST_SKIP() << "no corpus (scripts/fetch-corpus.sh)";
    root_ = fs::path(zabtest::CorpusListPath()).parent_path() / "root";
    for (const std::string& line : *list) modules_.push_back(fs::path(line).lexically_relative(root_));
    // Every module's samples, where they lie, as the tool reads them.
    std::vector<std::string> args = {"info", "--json"};
    for (const fs::path& m : modules_) args.push_back((root_ / m).string());
    const ZabRun info = Zab(args);
    ASSERT_EQ(info.status, 0) << Show(info);
    samples_ = json::parse(info.out);
    ASSERT_EQ(samples_.size(), modules_.size());
  }

  // Encodes the corpus with `options` into its own folder, decodes it, and
  // measures every sample and every module's mix.
  void Measure(const std::string& name, const std::vector<std::string>& options, Measured& m) {
    const fs::path out = fs::path(dir_.path()) / name, back = fs::path(dir_.path()) / (name + "-back");
    std::vector<std::string> args = {"encode", "--json", "-o", out.string(), "-p", "corpus.dul"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(root_.string());
    const ZabRun encoded = Zab(args);
    ASSERT_EQ(encoded.status, 0) << Show(encoded);
    m.vorbis = json::parse(encoded.out)["pack"]["vorbis"];
    m.packBytes = fs::file_size(out / "corpus.dul");
    const ZabRun decoded = Zab({"decode", "-o", back.string(), out.string()});
    ASSERT_EQ(decoded.status, 0) << Show(decoded);
    for (size_t n = 0; n < modules_.size(); ++n) {
      const fs::path original = modules_[n];
      const std::vector<uint8_t> a = Bytes(root_ / original);
      const std::vector<uint8_t> b = Bytes(Decoded(out, back, original));
      ASSERT_EQ(b.size(), a.size()) << original;
      double moduleWorst = std::numeric_limits<double>::infinity();
      const json& list = samples_[n]["samples"];
      for (const json& s : list) {
        const size_t at = s["position"], length = s["bytes"];
        if (length == 0 || at + length > a.size()) continue;
        std::span<const uint8_t> x(a.data() + at, length), y(b.data() + at, length);
        if (std::equal(x.begin(), x.end(), y.begin())) continue;
        ++m.changed;
        const double snr = SignalToNoise(x, y, s["bits"]);
        if (snr < kDefaultFloor) ++m.belowFloor;
        moduleWorst = std::min(moduleWorst, snr);
        if (snr < m.sample.snr)
          m.sample = {snr, original.filename().string() + " sample " + std::to_string(s["index"].get<int>()) + " (\"" +
                               s["name"].get<std::string>() + "\", " + std::to_string(length) + " bytes, " +
                               std::to_string(s["bits"].get<int>()) + "-bit)"};
      }
      if (std::isfinite(moduleWorst)) m.moduleWorst.push_back(moduleWorst);
      const double mix = MixSignalToNoise(Render(a), Render(b));
      if (mix < m.mix.snr) m.mix = {mix, original.filename().string()};
    }
  }

  static void Report(const char* what, const Measured& m) {
    std::vector<double> worst = m.moduleWorst;
    std::sort(worst.begin(), worst.end());
    std::cout << what << ": pack " << m.packBytes << " bytes; " << m.changed << " samples lossy, " << m.belowFloor
              << " below " << kDefaultFloor << " dB; worst sample " << Db(m.sample.snr) << " (" << m.sample.where
              << "); median of each module's worst "
              << (worst.empty() ? std::string("-") : Db(worst[worst.size() / 2])) << "; worst mix "
              << Db(m.mix.snr) << " (" << m.mix.where << "); encode: " << m.vorbis.dump() << "\n";
  }

  zabtest::TempDir dir_;
  fs::path root_;
  std::vector<fs::path> modules_;  // under root_
  json samples_;
};

TEST_F(CorpusFloor, NoSampleFallsBelowTheDefaultFloor) {
  Measured floored, fixed;
  ASSERT_NO_FATAL_FAILURE(Measure("floor", {"--min-snr"}, floored));
  ASSERT_NO_FATAL_FAILURE(Measure("q3", {"-q", "3"}, fixed));
  Report("--min-snr", floored);
  Report("-q 3", fixed);
  std::cout << "the floor's pack is " << 100.0 * (double(floored.packBytes) - double(fixed.packBytes)) / double(fixed.packBytes)
            << "% larger than -q 3's\n";
  RecordProperty("floor_pack_bytes", std::to_string(floored.packBytes));
  RecordProperty("q3_pack_bytes", std::to_string(fixed.packBytes));
  RecordProperty("floor_worst_sample_db", Db(floored.sample.snr));
  RecordProperty("q3_worst_sample_db", Db(fixed.sample.snr));

  EXPECT_GT(floored.changed, 50u) << "the corpus has lossy samples under the floor too";
  EXPECT_EQ(floored.belowFloor, 0u) << floored.sample.where << " at " << Db(floored.sample.snr);
  EXPECT_GE(floored.sample.snr, kDefaultFloor) << floored.sample.where;
  EXPECT_GE(floored.vorbis["worst_snr_db"].get<double>(), kDefaultFloor);
  // The floor is not idle: -q 3 leaves some samples below it.
  EXPECT_GT(fixed.belowFloor, 0u);
  // What it costs stays small on these modules.
  EXPECT_LT(floored.packBytes, fixed.packBytes + fixed.packBytes / 10);
}

}  // namespace
