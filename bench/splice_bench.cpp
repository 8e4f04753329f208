// Tunes whose sample positions do not ascend, timed side by side with the
// same module from a tune whose positions ascend (the one-pass rebuild real
// tunes take), through both libraries: ZABConvertZAB from files, zab_decode
// from memory. The ratio says what any order of positions costs over the
// order real tunes record; it stays near 1 at every count when the splice
// is near-linear, and grows with the count when it is not.
//   zab_bench_splice [--runs=N] [COUNT...]   (default: the best of 3 runs;
//                                            10000 100000 1000000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/files.h"
#include "support/module_builders.h"
#include "zab.h"
#include "zabdll.h"

namespace {

double Seconds(const std::function<bool()>& run, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = run() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int runs = 3;

// The best of the runs.
double Best(const std::function<bool()>& run, bool& ok) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, Seconds(run, ok));
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> counts;
  const std::string runsFlag = zabbench::TakeFlag(argc, argv, "runs");
  if (!runsFlag.empty()) runs = std::max(1, std::atoi(runsFlag.c_str()));
  for (int i = 1; i < argc; ++i) counts.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
  if (counts.empty()) counts = {10000, 100000, 1000000};
  zabtest::TempDir dir;
  if (InitZABDll(1, 10) != 0) return 1;
  zab_context* context = zab_context_new();
  if (context == nullptr) return 1;
  bool ok = true;
  std::printf("%10s %-14s %12s %12s %8s\n", "records", "path", "ascending s", "descending s", "ratio");
  for (uint32_t count : counts) {
    double times[2][2] = {};  // [path][descending]
    for (int descending = 0; descending < 2; ++descending) {
      const zabtest::ManyRecordTune made = zabtest::MakeManyRecordTune(count, descending == 0);
      const std::string tune = dir.File("many.zab"), module = dir.File("many.mod");
      zabtest::WriteFileBytes(dir.File("many.dul"), made.pack);
      zabtest::WriteFileBytes(tune, made.tune);
      times[0][descending] = Best([&] { return ZABConvertZAB(tune.c_str(), module.c_str(), 1) == 0; }, ok);
      ok = ok && zabtest::ReadFile(module) == made.module;
      ok = ok && zab_use_pack_memory(context, made.pack.data(), made.pack.size()) == ZAB_OK;
      times[1][descending] = Best(
          [&] {
            void* out = nullptr;
            size_t size = 0;
            const bool decoded = zab_decode(context, made.tune.data(), made.tune.size(), &out, &size) == ZAB_OK &&
                                 size == made.module.size();
            zab_free(out);
            return decoded;
          },
          ok);
    }
    const char* paths[2] = {"ZABConvertZAB", "zab_decode"};
    for (int p = 0; p < 2; ++p)
      std::printf("%10u %-14s %12.3f %12.3f %8.2f\n", count, paths[p], times[p][0], times[p][1],
                  times[p][1] / times[p][0]);
  }
  zab_context_free(context);
  FreeZABDll();
  if (!ok) std::fprintf(stderr, "zab_bench_splice: a decode failed or gave another module\n");
  return ok ? 0 : 1;
}
