// Decoding tunes as a host that keeps the library loaded does: one process,
// InitZABDll once, then every tune of the list converted back to its module,
// pass after pass. The first pass is the cold one (nothing of the pack known
// yet); the later ones are warm. Prints one line per pass:
//   pass N SECONDS
//   zab_bench_decode --list=TUNES --out=DIR [--passes=N] [--release=0|1]
// A scrambled pack's password is taken from ZAB_PASSWORD, as the tool takes it.
// Each line is "pass N SECONDS CPU_SECONDS": the wall time, then the
// process's processor time, which a loaded machine disturbs less.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "zabdll.h"

namespace fs = std::filesystem;
using namespace zabbench;

namespace {

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> tunes = ReadLines(TakeFlag(argc, argv, "list"));
  const std::string out = TakeFlag(argc, argv, "out");
  const std::string passesFlag = TakeFlag(argc, argv, "passes");
  const std::string releaseFlag = TakeFlag(argc, argv, "release");
  const int passes = passesFlag.empty() ? 3 : std::stoi(passesFlag);
  const int32_t releasePack = releaseFlag.empty() ? 0 : std::stoi(releaseFlag);
  if (tunes.empty() || out.empty() || passes < 1) {
    std::fprintf(stderr, "zab_bench_decode: --list=TUNES --out=DIR [--passes=N] [--release=0|1]\n");
    return 1;
  }
  std::vector<std::string> outputs;
  for (const std::string& tune : tunes) outputs.push_back((fs::path(out) / fs::path(tune).stem()).string() + ".mod");

  if (InitZABDll(1, 10) != 0) return 1;
  std::string password = std::getenv("ZAB_PASSWORD") != nullptr ? std::getenv("ZAB_PASSWORD") : "";
  if (!password.empty()) ZABSetPassword(password.data());
  for (int pass = 1; pass <= passes; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = CpuSeconds();
    for (size_t i = 0; i < tunes.size(); ++i) {
      if (ZABConvertZAB(tunes[i].c_str(), outputs[i].c_str(), releasePack) != 0) {
        std::fprintf(stderr, "zab_bench_decode: %s does not decode\n", tunes[i].c_str());
        return 1;
      }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("pass %d %.6f %.6f\n", pass, took.count(), CpuSeconds() - cpuStart);
  }
  FreeZABDll();
  return 0;
}
