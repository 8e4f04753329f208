// Decoding tunes as the hosts of each library do, for bench/paths.sh to time
// side by side with lzop -d of the same modules:
//   zab_bench_paths dll --list=TUNES --out=DIR [--passes=N]
//       libzabdll: InitZABDll once, ZABConvertZAB of every tune, pass after pass
//   zab_bench_paths lib --list=TUNES --out=DIR [--passes=N]
//       libzab: one context per pack (zab_use_pack_file once), every tune read,
//       zab_decode, the module put in place with zab_write_file
//   zab_bench_paths shared --list=TUNES --pack=PACK --contexts=N [--kind=memory|copy|file|own]
//       N contexts on N threads, each decoding every tune from one pack held in
//       memory and shared by reference (memory), shared as its own copy (copy),
//       shared from its file (file) or given to each context (own: each copies
//       it, as zab_use_pack_memory does); prints the peak resident memory
// Pass 1 of a fresh process is the first pass; the later ones are warm. Pass
// N writes into OUT/N/, made empty, so that no pass replaces what another
// wrote (a rename over a file costs more on some file systems).
// Prints "pass N SECONDS" per pass (shared: "peak BYTES" and "seconds S").
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "zab_files.h"
#include "zabdll.h"

namespace fs = std::filesystem;
using namespace zabbench;

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "zab_bench_paths: %s\n", what.c_str());
  return 1;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The output name a host gives a tune's module: its stem and the extension
// the tune records (".mod" when it records none).
std::string OutputOf(const std::string& out, const std::string& tune, const char* extension) {
  return (fs::path(out) / fs::path(tune).stem()).string() + (*extension ? extension : ".mod");
}

std::string PassFolder(const std::string& out, int pass) {
  const fs::path folder = fs::path(out) / std::to_string(pass);
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder.string();
}

int RunDll(const std::vector<std::string>& tunes, const std::string& out, int passes) {
  // The DLL takes the extension from the output name as given; the bench
  // data names every output .mod, which it replaces by the tune's own.
  if (InitZABDll(1, 10) != 0) return Fail("InitZABDll failed");
  for (int pass = 1; pass <= passes; ++pass) {
    std::vector<std::string> outputs;
    const std::string folder = PassFolder(out, pass);
    for (const std::string& tune : tunes) outputs.push_back(OutputOf(folder, tune, ".mod"));
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < tunes.size(); ++i)
      if (ZABConvertZAB(tunes[i].c_str(), outputs[i].c_str(), 0) != 0) return Fail(tunes[i] + " does not decode");
    std::printf("pass %d %.6f\n", pass, Seconds(start));
  }
  FreeZABDll();
  return 0;
}

struct ContextDeleter {
  void operator()(zab_context* c) const { zab_context_free(c); }
};
using ContextPtr = std::unique_ptr<zab_context, ContextDeleter>;

int RunLib(const std::vector<std::string>& tunes, const std::string& out, int passes) {
  std::map<std::string, ContextPtr> byPack;
  for (int pass = 1; pass <= passes; ++pass) {
    const std::string folder = PassFolder(out, pass);
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& path : tunes) {
      const std::vector<uint8_t> tune = ReadFile(path);
      zab_tune_info info{};
      if (zab_tune_header_query(tune.data(), tune.size(), &info) != ZAB_OK) return Fail(path + " is no tune");
      const std::string pack = (fs::path(path).parent_path() / info.pack_name).string();
      ContextPtr& context = byPack[pack];
      if (!context) {
        context.reset(zab_context_new());
        if (!context || zab_use_pack_file(context.get(), pack.c_str()) != ZAB_OK) return Fail(pack + " is no pack");
      }
      void* module = nullptr;
      size_t size = 0;
      if (zab_decode(context.get(), tune.data(), tune.size(), &module, &size) != ZAB_OK)
        return Fail(path + " does not decode");
      const int written = zab_write_file(OutputOf(folder, path, info.extension).c_str(), module, size, 1);
      zab_free(module);
      if (written != ZAB_OK) return Fail("cannot write the module of " + path);
    }
    std::printf("pass %d %.6f\n", pass, Seconds(start));
  }
  return 0;
}

uint64_t PeakResidentBytes() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

int RunShared(const std::vector<std::string>& tunePaths, const std::string& packPath, size_t contexts,
              const std::string& kind) {
  std::vector<std::vector<uint8_t>> tunes;
  for (const std::string& path : tunePaths) tunes.push_back(ReadFile(path));
  const std::vector<uint8_t> pack = kind == "file" ? std::vector<uint8_t>{} : ReadFile(packPath);
  zab_shared_pack* shared = nullptr;
  int opened = ZAB_OK;
  if (kind == "memory" || kind == "copy")
    opened = zab_shared_pack_open_memory(pack.data(), pack.size(), kind == "copy", &shared);
  else if (kind == "file")
    opened = zab_shared_pack_open_file(packPath.c_str(), &shared);
  else if (kind != "own")
    return Fail("--kind is memory, copy, file or own");
  if (opened != ZAB_OK) return Fail(packPath + " is no pack");
  std::vector<ContextPtr> held;
  for (size_t t = 0; t < contexts; ++t) {
    held.emplace_back(zab_context_new());
    const int used = shared ? zab_use_shared_pack(held.back().get(), shared)
                            : zab_use_pack_memory(held.back().get(), pack.data(), pack.size());
    if (used != ZAB_OK) return Fail("cannot use " + packPath);
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<int> failed(contexts, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < contexts; ++t) {
    threads.emplace_back([&, t] {
      for (size_t step = 0; step < tunes.size(); ++step) {
        const std::vector<uint8_t>& tune = tunes[(step + t * 7) % tunes.size()];
        void* module = nullptr;
        size_t size = 0;
        if (zab_decode(held[t].get(), tune.data(), tune.size(), &module, &size) != ZAB_OK) ++failed[t];
        zab_free(module);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double took = Seconds(start);
  for (int f : failed)
    if (f != 0) return Fail("tunes did not decode");
  std::printf("peak %llu\nseconds %.6f\n", static_cast<unsigned long long>(PeakResidentBytes()), took);
  held.clear();
  zab_shared_pack_free(shared);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::vector<std::string> tunes = ReadLines(TakeFlag(argc, argv, "list"));
  const std::string out = TakeFlag(argc, argv, "out");
  const std::string passesFlag = TakeFlag(argc, argv, "passes");
  const std::string pack = TakeFlag(argc, argv, "pack");
  const std::string contextsFlag = TakeFlag(argc, argv, "contexts");
  const std::string kind = TakeFlag(argc, argv, "kind");
  const int passes = passesFlag.empty() ? 1 : std::stoi(passesFlag);
  if (tunes.empty() || passes < 1) return Fail("no tunes listed (--list=TUNES), or --passes below 1");
  if (mode == "dll" && !out.empty()) return RunDll(tunes, out, passes);
  if (mode == "lib" && !out.empty()) return RunLib(tunes, out, passes);
  if (mode == "shared" && !pack.empty())
    return RunShared(tunes, pack, contextsFlag.empty() ? 8 : std::stoul(contextsFlag), kind.empty() ? "memory" : kind);
  return Fail("usage: dll|lib --list=TUNES --out=DIR [--passes=N] | shared --list=TUNES --pack=PACK --contexts=N "
              "[--kind=memory|copy|file|own]");
}
