// Converting a growing collection: N synthetic MOD modules encoded one after
// the other into one pack cache, as the tune writer does when a user
// converts a whole collection, timed by this thread's CPU clock. Each module brings 10 samples of its own and
// 3 taken from a pool the collection shares (whole, reversed, a prefix, or
// after a head of its own), so the pack grows by about 10 entries a module
// and the searches find matches as well as misses. The time per module is
// measured over the last modules before N, each against a module encoded
// into a pack of about 110 entries at the same moment.
//   zab_bench_growth [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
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

// CPU time of this thread: unlike the wall clock, not stretched when other
// processes take the core.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool Encode(zab::TuneConverter& converter, const std::vector<uint8_t>& module) {
  zab::OutputBuffer tune;
  return converter.LoadFromMemory(module, zab::kTypeMod) == 0 && converter.BuildOutput(tune, true) == 0;
}

// The time to encode one module into a pack of about 110 entries: a fresh
// cache takes nine modules first. These reference modules are timed in turn
// with the measured ones, so that the load of the machine weighs on both
// alike and their ratio shows what the pack's size costs.
double ReferenceSeconds(uint32_t round) {
  const uint32_t first = 1000000 + 10 * round;
  zab::TuneConverter converter;
  for (uint32_t j = first; j < first + 9; ++j) Encode(converter, SyntheticModule(j));
  const std::vector<uint8_t> module = SyntheticModule(first + 9);
  const double start = ThreadSeconds();
  Encode(converter, module);
  return ThreadSeconds() - start;
}

void BM_EncodeIntoGrowingPack(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  const uint32_t window = n <= 10 ? n : std::clamp(n / 10, 10u, 200u);
  // Small collections are timed several times over, each from an empty cache.
  const uint32_t trials = n <= 100 ? 15 : n <= 1000 ? 5 : 3;
  std::vector<double> perModule, ratios;
  uint32_t entries = 0, round = 0;
  for (auto _ : state) {
    for (uint32_t t = 0; t < trials; ++t) {
      zab::TuneConverter converter;
      for (uint32_t j = 1; j <= n - window; ++j) Encode(converter, SyntheticModule(j));
      double measured = 0, reference = 0;
      bool ok = true;
      for (uint32_t j = n - window + 1; j <= n; ++j) {
        const std::vector<uint8_t> module = SyntheticModule(j);
        const double start = ThreadSeconds();
        ok = Encode(converter, module) && ok;
        measured += ThreadSeconds() - start;
        reference += ReferenceSeconds(round++);
      }
      if (!ok) state.SkipWithError("a module did not convert");
      perModule.push_back(measured / window);
      ratios.push_back(measured / reference);
      entries = converter.pack().count();
    }
    state.SetIterationTime(Median(perModule) * window);
  }
  state.counters["module_us"] = Median(perModule) * 1e6;
  state.counters["vs_110_entries"] = Median(ratios);
  state.counters["entries"] = entries;
  state.counters["modules"] = n;
}
BENCHMARK(BM_EncodeIntoGrowingPack)
    ->Arg(10)->Arg(30)->Arg(100)->Arg(300)->Arg(1000)->Arg(3000)->Arg(10000)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
