// Selective loading of a large pack: one entry against all of them, in time
// and in bytes the process reads (rchar of /proc/self/io, so page-cache hits
// count as reads too).
//   zab_bench_selective --pack=FILE   (FILE from `zab_bench_data bigpack`)
#include <benchmark/benchmark.h>

#include <numeric>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pack/sample_pack.h"

using namespace zabbench;

namespace {

std::string packPath;
uint32_t entryCount = 0;

void LoadWanted(benchmark::State& state, const std::vector<uint32_t>& wanted) {
  uint64_t readBefore = BytesReadByProcess();
  uint64_t loaded = 0;
  for (auto _ : state) {
    zab::SamplePack pack;
    if (pack.LoadFile(packPath, wanted) != 0) {
      state.SkipWithError("cannot load the pack");
      break;
    }
    loaded = 0;
    for (const zab::PackSample& e : pack.entries()) loaded += e.length();
    benchmark::DoNotOptimize(loaded);
  }
  // The counter's own reads of /proc come once per benchmark run, not per load.
  const double read = static_cast<double>(BytesReadByProcess() - readBefore);
  state.counters["bytes_read"] = benchmark::Counter(read, benchmark::Counter::kAvgIterations);
  state.counters["pack_bytes"] = static_cast<double>(FileSize(packPath));
  state.counters["loaded_bytes"] = static_cast<double>(loaded);
  state.counters["entries"] = static_cast<double>(entryCount);
}

void BM_LoadOneEntry(benchmark::State& state) { LoadWanted(state, {entryCount / 2}); }
BENCHMARK(BM_LoadOneEntry)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadAllEntries(benchmark::State& state) {
  std::vector<uint32_t> all(entryCount);
  std::iota(all.begin(), all.end(), 0u);
  LoadWanted(state, all);
}
BENCHMARK(BM_LoadAllEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  packPath = TakeFlag(argc, argv, "pack");
  zab::SamplePack probe;
  if (packPath.empty() || probe.LoadFile(packPath, {}) != 0) {
    std::fprintf(stderr, "zab_bench_selective: --pack=FILE with a pack made by zab_bench_data\n");
    return 1;
  }
  entryCount = probe.count();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
