// Converting a growing collection: N synthetic MOD modules encoded one after
// the other into one pack cache, as the tune writer does when a user
// converts a whole collection. Each module brings 10 samples of its own and
// 3 taken from a pool the collection shares (whole, reversed, a prefix, or
// after a head of its own), so the pack grows by about 10 entries a module
// and the searches find matches as well as misses. The time per module is
// measured over the last modules before N.
//   zab_bench_growth [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench_support.h"
#include "convert/tune_converter.h"

using namespace zabbench;

namespace {

constexpr uint32_t kOwnSamples = 10;
constexpr uint32_t kSharedSamples = 3;
constexpr uint32_t kPoolSize = 400;

uint32_t SampleLength(Random& random) { return 600 + 2 * random.Below(1700); }

std::vector<uint8_t> PoolSample(uint32_t k) {
  Random random(k + 1000003);
  return MakeSample(SampleLength(random), k + 7777777);
}

std::vector<uint8_t> SyntheticModule(uint32_t number) {
  Random random(number);
  std::vector<std::vector<uint8_t>> samples;
  for (uint32_t s = 0; s < kOwnSamples; ++s)
    samples.push_back(MakeSample(SampleLength(random), uint64_t{number} * 64 + s));
  for (uint32_t s = 0; s < kSharedSamples; ++s) {
    std::vector<uint8_t> shared = PoolSample(random.Below(kPoolSize));
    switch (random.Below(4)) {
      case 0: break;
      case 1: std::reverse(shared.begin(), shared.end()); break;
      case 2: shared.resize(std::max<size_t>(452, shared.size() / 2) & ~size_t{1}); break;
      default: {
        std::vector<uint8_t> head = MakeSample(2 * (50 + random.Below(200)), uint64_t{number} * 64 + 40 + s);
        shared.insert(shared.begin(), head.begin(), head.end());
      }
    }
    samples.push_back(std::move(shared));
  }
  return MakeMod(samples, number);
}

bool Encode(zab::TuneConverter& converter, const std::vector<uint8_t>& module) {
  zab::OutputBuffer tune;
  return converter.LoadFromMemory(module, zab::kTypeMod) == 0 && converter.BuildOutput(tune, true) == 0;
}

void BM_EncodeIntoGrowingPack(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const uint32_t window = n <= 10 ? n : std::clamp(n / 10, 10u, 200u);
  // Small collections are timed several times over, each from an empty cache.
  const uint32_t trials = n <= 100 ? 15 : n <= 1000 ? 5 : 3;
  std::vector<double> perModule;
  uint32_t entries = 0;
  for (auto _ : state) {
    for (uint32_t t = 0; t < trials; ++t) {
      zab::TuneConverter converter;
      for (uint32_t j = 1; j <= n - window; ++j) Encode(converter, SyntheticModule(j));
      std::vector<std::vector<uint8_t>> timed;
      for (uint32_t j = n - window + 1; j <= n; ++j) timed.push_back(SyntheticModule(j));
      auto start = std::chrono::steady_clock::now();
      bool ok = true;
      for (const auto& module : timed) ok = Encode(converter, module) && ok;
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (!ok) state.SkipWithError("a module did not convert");
      perModule.push_back(took.count() / window);
      entries = converter.pack().count();
    }
    std::sort(perModule.begin(), perModule.end());
    state.SetIterationTime(perModule[perModule.size() / 2] * window);
  }
  state.counters["module_us"] = perModule[perModule.size() / 2] * 1e6;
  state.counters["entries"] = entries;
  state.counters["modules"] = n;
}
BENCHMARK(BM_EncodeIntoGrowingPack)
    ->Arg(10)->Arg(30)->Arg(100)->Arg(300)->Arg(1000)->Arg(3000)->Arg(10000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
