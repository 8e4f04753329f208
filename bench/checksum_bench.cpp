// What the checksum file costs next to a decode, side by side in one
// process, as a host of libzab pays it: a folder that `zab encode` made
// (tunes, the pack, its checksum file), every tune decoded from the pack in
// memory, pass after pass; and the same passes checking the pack, every tune
// and every rebuilt module against the checksum file. Prints per pass:
//   pass N decode SECONDS checksums SECONDS
//   zab_bench_checksums --folder=DIR [--passes=N]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/files.h"
#include "zab.h"

namespace fs = std::filesystem;
using namespace zabbench;

int main(int argc, char** argv) {
  const std::string folder = TakeFlag(argc, argv, "folder");
  const std::string passesFlag = TakeFlag(argc, argv, "passes");
  const int passes = passesFlag.empty() ? 5 : std::stoi(passesFlag);
  if (folder.empty() || passes < 1) {
    std::fprintf(stderr, "zab_bench_checksums: --folder=DIR [--passes=N]\n");
    return 1;
  }
  std::vector<std::vector<uint8_t>> tunes;
  std::vector<std::string> names;
  std::string packPath;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".zab") {
      tunes.push_back(zabtest::ReadFile(entry.path().string()));
      names.push_back(entry.path().filename().string());
    } else if (ext == ".dul") {
      packPath = entry.path().string();
    }
  }
  const std::vector<uint8_t> pack = zabtest::ReadFile(packPath);
  zab_checksums* sums = nullptr;
  zab_context* context = zab_context_new();
  if (tunes.empty() || pack.empty() || zab_checksums_read_file((packPath + ".sums").c_str(), &sums) != ZAB_OK ||
      zab_use_pack_memory(context, pack.data(), pack.size()) != ZAB_OK) {
    std::fprintf(stderr, "zab_bench_checksums: %s needs tunes, a pack and its checksum file\n", folder.c_str());
    return 1;
  }
  std::vector<std::vector<uint8_t>> modules(tunes.size());
  for (int pass = 1; pass <= passes; ++pass) {
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < tunes.size(); ++i) {
      void* module = nullptr;
      size_t size = 0;
      if (zab_decode(context, tunes[i].data(), tunes[i].size(), &module, &size) != ZAB_OK) return 1;
      const auto* bytes = static_cast<const uint8_t*>(module);
      modules[i].assign(bytes, bytes + size);
      zab_free(module);
    }
    const std::chrono::duration<double> decode = std::chrono::steady_clock::now() - start;
    start = std::chrono::steady_clock::now();
    int failed = zab_checksums_verify_pack(sums, pack.data(), pack.size(), nullptr) != ZAB_OK;
    for (size_t i = 0; i < tunes.size(); ++i) {
      failed += zab_checksums_verify_tune(sums, names[i].c_str(), tunes[i].data(), tunes[i].size(), nullptr) != ZAB_OK;
      const int module = zab_checksums_verify_module(sums, tunes[i].data(), tunes[i].size(), modules[i].data(),
                                                     modules[i].size(), nullptr);
      failed += module != ZAB_OK && module != ZAB_E_NOT_RECORDED;
    }
    const std::chrono::duration<double> checked = std::chrono::steady_clock::now() - start;
    if (failed != 0) return std::fprintf(stderr, "zab_bench_checksums: %d checks failed\n", failed), 1;
    std::printf("pass %d decode %.6f checksums %.6f\n", pass, decode.count(), checked.count());
  }
  zab_checksums_free(sums);
  zab_context_free(context);
  return 0;
}
