// One pass of ZABConvertMOD over a list of modules, from an empty pack cache,
// as a program of its own, so that bench/encode_report.py can time it side
// by side with lzop -1 on the same files.
//   zab_bench_convert_once MODULE_LIST OUT_DIR
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "zabdll.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zab_bench_convert_once MODULE_LIST OUT_DIR\n");
    return 2;
  }
  const std::filesystem::path out(argv[2]);
  if (InitZABDll(1, 10) != 0) return 1;
  int failed = 0;
  for (const std::string& module : zabbench::ReadLines(argv[1])) {
    const std::string tune = (out / (std::filesystem::path(module).filename().string() + ".zab")).string();
    if (ZABConvertMOD(module.c_str(), tune.c_str()) != 0) ++failed;
  }
  FreeZABDll();
  if (failed != 0) std::fprintf(stderr, "zab_bench_convert_once: %d modules failed\n", failed);
  return failed == 0 ? 0 : 1;
}
