// Loading every entry of a pack of Vorbis-coded entries: the loader reads
// each stream and decodes it to PCM. run.sh sets this against oggdec
// decoding the same streams from .ogg files.
//   zab_bench_vorbis --data=DIR   (DIR from `zab_bench_data vorbis`)
#include <benchmark/benchmark.h>

#include <numeric>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pack/sample_pack.h"

using namespace zabbench;

namespace {

std::string packPath;

void BM_DecodeVorbisPack(benchmark::State& state) {
  std::vector<uint32_t> all(65536);
  std::iota(all.begin(), all.end(), 0u);
  int64_t pcm = 0;
  for (auto _ : state) {
    zab::SamplePack pack;
    if (pack.LoadFile(packPath, all) != 0) {
      state.SkipWithError("cannot load the pack");
      break;
    }
    pcm = 0;
    for (const zab::PackSample& e : pack.entries()) pcm += e.length();
    benchmark::DoNotOptimize(pack.entries().data());
  }
  state.SetBytesProcessed(state.iterations() * pcm);
  state.counters["pcm_bytes"] = static_cast<double>(pcm);
}
BENCHMARK(BM_DecodeVorbisPack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::string data = TakeFlag(argc, argv, "data");
  packPath = data + "/vorbis.dul";
  if (data.empty() || FileSize(packPath) == 0) {
    std::fprintf(stderr, "zab_bench_vorbis: --data=DIR with vorbis.dul made by zab_bench_data\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
