// The conversion calls on the real-module corpus, in module bytes per second:
// ZABConvertZAB rebuilding every module from its tune and the raw pack,
// ZABConvertMOD turning every module into a tune from an empty pack cache,
// and a plain copy of the same module files for scale.
//   zab_bench_convert --data=DIR [benchmark flags]   (DIR from `zab_bench_data corpus`)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "zabdll.h"

namespace fs = std::filesystem;
using namespace zabbench;

namespace {

struct Corpus {
  std::vector<std::string> modules, tunes;
  std::vector<std::string> moduleOutputs, tuneOutputs, copyOutputs;
  int64_t moduleBytes = 0;
};

Corpus corpus;

bool LoadCorpus(const fs::path& dir) {
  corpus.modules = ReadLines((dir / "modules.list").string());
  corpus.tunes = ReadLines((dir / "tunes.list").string());
  if (corpus.modules.empty() || corpus.modules.size() != corpus.tunes.size()) return false;
  fs::create_directories(dir / "out");
  for (size_t i = 0; i < corpus.modules.size(); ++i) {
    const std::string name = fs::path(corpus.modules[i]).filename().string();
    corpus.moduleOutputs.push_back((dir / "out" / name).string());
    corpus.tuneOutputs.push_back((dir / "out" / (name + ".zab")).string());
    corpus.copyOutputs.push_back((dir / "out" / (name + ".copy")).string());
    corpus.moduleBytes += static_cast<int64_t>(FileSize(corpus.modules[i]));
  }
  return true;
}

// Reads the whole file and writes it to a new one, as a program would.
bool CopyFile(const std::string& from, const std::string& to, std::vector<uint8_t>& buffer) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat info {};
  ::fstat(in, &info);
  buffer.resize(static_cast<size_t>(info.st_size));
  bool ok = ::read(in, buffer.data(), buffer.size()) == static_cast<ssize_t>(buffer.size());
  ::close(in);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return false;
  ok = ::write(out, buffer.data(), buffer.size()) == static_cast<ssize_t>(buffer.size()) && ok;
  return ::close(out) == 0 && ok;
}

void BM_ZABConvertZAB(benchmark::State& state) {
  InitZABDll(1, 10);
  for (auto _ : state) {
    for (size_t i = 0; i < corpus.tunes.size(); ++i) {
      if (ZABConvertZAB(corpus.tunes[i].c_str(), corpus.moduleOutputs[i].c_str(), 0) != 0) {
        state.SkipWithError("ZABConvertZAB failed");
        break;
      }
    }
  }
  FreeZABDll();
  state.SetBytesProcessed(state.iterations() * corpus.moduleBytes);
  state.counters["modules"] = static_cast<double>(corpus.modules.size());
}
BENCHMARK(BM_ZABConvertZAB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZABConvertMOD(benchmark::State& state) {
  for (auto _ : state) {
    // Each pass converts the collection into an empty pack cache.
    state.PauseTiming();
    InitZABDll(1, 10);
    state.ResumeTiming();
    for (size_t i = 0; i < corpus.modules.size(); ++i) {
      if (ZABConvertMOD(corpus.modules[i].c_str(), corpus.tuneOutputs[i].c_str()) != 0) {
        state.SkipWithError("ZABConvertMOD failed");
        break;
      }
    }
  }
  FreeZABDll();
  state.SetBytesProcessed(state.iterations() * corpus.moduleBytes);
}
BENCHMARK(BM_ZABConvertMOD)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyModules(benchmark::State& state) {
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    for (size_t i = 0; i < corpus.modules.size(); ++i) {
      if (!CopyFile(corpus.modules[i], corpus.copyOutputs[i], buffer)) {
        state.SkipWithError("copy failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus.moduleBytes);
}
BENCHMARK(BM_CopyModules)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::string data = TakeFlag(argc, argv, "data");
  if (data.empty() || !LoadCorpus(data)) {
    std::fprintf(stderr, "zab_bench_convert: --data=DIR with the corpus made by zab_bench_data\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
