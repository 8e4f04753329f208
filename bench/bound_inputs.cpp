// Writes the hostile inputs the memory rule is measured on into a folder,
// each tune beside its pack: bench/memory_bound.sh runs the tool's commands
// on them and sets each peak against 256 MiB + 16 x read + 1.25 x written.
//   zab_bench_bound_inputs FOLDER
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/module_builders.h"
#include "support/pack_fixtures.h"

namespace {

// A MOD-named tune: a header with the title "bound", one marker per record
// (each naming entry 0 whole), then `tail` zeros that LZO1X shrinks 256 times.
std::vector<uint8_t> MarkerTune(const std::string& pack, uint32_t records, uint32_t sampleLength, uint32_t tail) {
  zabtest::TuneFixture tune;
  tune.packName = pack;
  tune.image.assign(64, 0);
  std::memcpy(tune.image.data(), "bound", 5);
  for (uint32_t i = 0; i < records; ++i) {
    tune.image.insert(tune.image.end(), {'Z', 'A', 'B', '_'});
    zabtest::TuneRecordFixture record;
    record.sourceLength = sampleLength;
    record.position = 64 + i * sampleLength;
    tune.records.push_back(record);
  }
  tune.image.resize(tune.image.size() + tail, 0);
  tune.sizeDelta = static_cast<int32_t>(int64_t{records} * 4 - int64_t{records} * sampleLength);
  return zabtest::MakeTune(tune);
}

bool Write(const std::string& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = folder + "/" + name;
  if (zabtest::WriteFile(path, bytes)) return true;
  std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: zab_bench_bound_inputs FOLDER\n"), 2;
  const std::string folder = argv[1];
  std::filesystem::create_directories(folder);
  bool ok = true;
  // One 1 MiB entry named 1,000 times: 18 KB of tune, 1,000 MiB of module.
  ok &= Write(folder, "named1000.dul", zabtest::SilentPack(1, 1 << 20));
  ok &= Write(folder, "named1000.zab", MarkerTune("named1000.dul", 1000, 1 << 20, 0));
  // One entry of 190 MiB from an 760 KB pack.
  ok &= Write(folder, "entry190.dul", zabtest::SilentPack(1, 190u << 20));
  ok &= Write(folder, "entry190.zab", MarkerTune("entry190.dul", 1, 190u << 20, 0));
  // A 4 MB tune whose image expands to 1,000 MiB.
  ok &= Write(folder, "image1000.dul", zabtest::SilentPack(1, 4096));
  ok &= Write(folder, "image1000.zab", MarkerTune("image1000.dul", 1, 4096, 1000u << 20));
  return ok ? 0 : 1;
}
