// Matching against the pack cache when the samples are crafted to defeat its
// index: N distinct 8-bit samples that share the peak, its place and every
// value around it, so that every one of them is filed under the same keys,
// against N random samples of the same length. Each sample is looked up and,
// when nothing matches, appended, as the tune writer does for a module of N
// samples. The ratio crafted / random at the same N is the figure to watch.
//   zab_bench_match [benchmark flags]
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_support.h"
#include "pack/sample_pack.h"
#include "tune/sample_match.h"

using namespace zabbench;

namespace {

constexpr uint32_t kSampleBytes = 1200;
constexpr uint32_t kSharedBytes = 600;  // the same in every crafted sample, peak included
constexpr uint8_t kPeak = 250;

std::vector<uint8_t> RandomSample(uint32_t k) {
  Random random(k + 17);
  std::vector<uint8_t> sample(kSampleBytes);
  for (uint8_t& b : sample) b = static_cast<uint8_t>(random.Below(256));
  return sample;
}

// Shares its first kSharedBytes (with the one peak in the middle of them)
// with every other crafted sample; the rest is its own and stays below the
// peak, so the first and the last peak are the shared one.
std::vector<uint8_t> CraftedSample(uint32_t k) {
  Random shared(99);
  std::vector<uint8_t> sample(kSampleBytes);
  for (uint32_t i = 0; i < kSharedBytes; ++i) sample[i] = static_cast<uint8_t>(shared.Below(kPeak));
  sample[kSharedBytes / 2] = kPeak;
  Random own(k + 1000);
  for (uint32_t i = kSharedBytes; i < kSampleBytes; ++i) sample[i] = static_cast<uint8_t>(own.Below(kPeak));
  return sample;
}

template <std::vector<uint8_t> (*Make)(uint32_t)>
void BM_MatchModule(benchmark::State& state) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  std::vector<std::vector<uint8_t>> samples;
  for (uint32_t k = 0; k < count; ++k) samples.push_back(Make(k));
  const std::array<uint8_t, zab::kSignatureBytes> signature{};
  uint32_t matched = 0;
  for (auto _ : state) {
    zab::SamplePack pack;
    matched = 0;
    for (const std::vector<uint8_t>& sample : samples) {
      zab::PackMatch match = zab::FindInPack(pack, sample, 1, 8);
      if (match.matched) ++matched;
      else pack.Append(sample, 1, 8, zab::kKindRaw, 8363, signature);
    }
    benchmark::DoNotOptimize(pack.count());
  }
  state.counters["matched"] = matched;
  state.counters["samples/s"] = benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

BENCHMARK(BM_MatchModule<RandomSample>)->Name("match/random")->RangeMultiplier(2)->Range(1024, 16384)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchModule<CraftedSample>)->Name("match/crafted")->RangeMultiplier(2)->Range(1024, 16384)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
