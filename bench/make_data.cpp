// Writes the data the benchmarks and the external tools share:
//   zab_bench_data corpus MODULE_LIST DIR   modules, their tunes and one raw pack
//   zab_bench_data vorbis RAW_PACK DIR MAX  a Vorbis pack of the pack's longer
//                                           entries, and each stream as .ogg
//   zab_bench_data bigpack FILE MIB         a raw pack of at least MIB MiB
//   zab_bench_data grown LIST DIR ENTRIES MIB
//                                           one module's tune beside a raw pack
//                                           of ENTRIES other entries and MIB MiB,
//                                           the module's own entries last
//   zab_bench_data distinct LIST DIR COPIES copies of the modules, DIR/copyNN/,
//                                           each copy's sample bytes changed
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "convert/format_table.h"
#include "handler/format_handler.h"
#include "convert/tune_converter.h"
#include "pack/sample_pack.h"
#include "pack/pack_writer.h"
#include "tune/sample_match.h"

namespace fs = std::filesystem;
using namespace zabbench;

namespace {

constexpr char kCorpusPackName[] = "corpus.dul";

int Fail(const std::string& what) {
  std::fprintf(stderr, "zab_bench_data: %s\n", what.c_str());
  return 1;
}

std::string Numbered(size_t i, const std::string& extension) {
  char name[32];
  std::snprintf(name, sizeof name, "%04zu", i);
  return name + extension;
}

// Copies the modules, converts them into tunes sharing one pack cache, writes
// the cache as a raw pack beside the tunes, and keeps the modules whose tunes
// convert back to exactly their bytes.
int MakeCorpus(const std::string& listPath, const fs::path& dir) {
  fs::create_directories(dir / "mod");
  fs::create_directories(dir / "zab");
  fs::create_directories(dir / "out");
  zab::TuneConverter writer;
  writer.SetPackName(kCorpusPackName);
  std::vector<std::string> modules, tunes;
  std::vector<std::vector<uint8_t>> originals;
  for (const std::string& source : ReadLines(listPath)) {
    std::string extension = fs::path(source).extension().string();
    if (!zab::IsModuleFormat(zab::TypeFromPath(extension))) continue;
    std::vector<uint8_t> bytes = ReadFile(source);
    zab::OutputBuffer tune;
    if (writer.LoadFromMemory(bytes, zab::TypeFromPath(extension)) != 0 || writer.BuildOutput(tune, true) != 0)
      continue;
    const size_t i = modules.size();
    const std::string module = (dir / "mod" / Numbered(i, extension)).string();
    const std::string tunePath = (dir / "zab" / Numbered(i, ".zab")).string();
    if (!WriteFile(module, bytes) || !WriteFile(tunePath, tune.data)) return Fail("cannot write " + module);
    modules.push_back(module);
    tunes.push_back(tunePath);
    originals.push_back(std::move(bytes));
  }
  std::vector<zab::PackEntry> entries;
  for (const zab::PackSample& sample : writer.pack().entries())
    entries.push_back(zab::EntryFromPackSample(sample));
  if (!WriteFile((dir / "zab" / kCorpusPackName).string(), zab::WritePack({}, entries)))
    return Fail("cannot write the pack");

  std::vector<std::string> keptModules, keptTunes;
  zab::TuneConverter reader;
  for (size_t i = 0; i < tunes.size(); ++i) {
    zab::OutputBuffer module;
    if (reader.LoadFromFile(tunes[i]) != 0 || reader.BuildOutput(module, false) != 0 ||
        module.data != originals[i])
      continue;
    keptModules.push_back(modules[i]);
    keptTunes.push_back(tunes[i]);
  }
  if (keptModules.empty()) return Fail("no module converted back to its bytes");
  WriteLines((dir / "modules.list").string(), keptModules);
  WriteLines((dir / "tunes.list").string(), keptTunes);
  std::printf("corpus: %zu modules, %zu convert back exactly; pack of %zu entries\n", modules.size(),
              keptModules.size(), entries.size());
  return 0;
}

// The raw pack's entries of at least 4 KiB, up to `maxPcm` PCM bytes, coded
// as Vorbis; every stream is also written as an .ogg file, by value width.
int MakeVorbis(const std::string& rawPack, const fs::path& dir, uint64_t maxPcm) {
  zab::SamplePack pack;
  std::vector<uint32_t> all(65536);
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  if (pack.LoadFile(rawPack, all) != 0) return Fail("cannot load " + rawPack);
  fs::create_directories(dir / "ogg8");
  fs::create_directories(dir / "ogg16");
  std::vector<zab::PackEntry> entries;
  uint64_t pcm = 0;
  for (const zab::PackSample& sample : pack.entries()) {
    if (sample.length() < 4096 || (sample.bits != 8 && sample.bits != 16)) continue;
    if (sample.channels != 1 && sample.channels != 2) continue;
    if (pcm + sample.length() > maxPcm) break;
    zab::PackEntry entry = zab::EntryFromPackSample(sample);
    entry.vorbis = true;
    entry.vorbisStream = zab::EncodeVorbis(entry.pcm, entry.bits, entry.channels, entry.rate, 0.4f);
    if (entry.vorbisStream.empty()) continue;
    const fs::path ogg = dir / (sample.bits == 8 ? "ogg8" : "ogg16") / Numbered(entries.size(), ".ogg");
    if (!WriteFile(ogg.string(), entry.vorbisStream)) return Fail("cannot write " + ogg.string());
    pcm += sample.length();
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return Fail("no entry to code");
  if (!WriteFile((dir / "vorbis.dul").string(), zab::WritePack({}, entries)))
    return Fail("cannot write the Vorbis pack");
  std::printf("vorbis: %zu entries, %llu PCM bytes\n", entries.size(), static_cast<unsigned long long>(pcm));
  return 0;
}

// Entries of 4 to 64 KiB of tone and noise until the pack holds `mib` MiB.
int MakeBigPack(const std::string& path, uint64_t mib) {
  std::vector<zab::PackEntry> entries;
  uint64_t total = 0;
  Random random(99);
  for (uint64_t i = 0; total < mib << 20; ++i) {
    zab::PackEntry entry;
    entry.pcm = MakeSample(4096 + 2 * random.Below(30 << 10), i);
    entry.rate = 8363;
    entry.name = "entry " + std::to_string(i);
    total += entry.pcm.size();
    entries.push_back(std::move(entry));
  }
  std::vector<uint8_t> file = zab::WritePack({}, entries);
  if (!WriteFile(path, file)) return Fail("cannot write " + path);
  std::printf("bigpack: %zu entries, %zu bytes\n", entries.size(), file.size());
  return 0;
}

// A collection's pack as it grows: entries of other modules (noise, tone and
// silence, none matching the module's samples) come first, so a tune naming
// the last entries is the worst case of a pack that has to be walked. Writes
// DIR/grown.zab and DIR/grown.dul. The module is the one of median size among
// the list's modules of at least 8 samples, so every run picks the same.
std::string TypicalModule(const std::string& listPath) {
  std::vector<std::pair<uint64_t, std::string>> candidates;
  for (const std::string& path : ReadLines(listPath)) {
    zab::TuneConverter probe;
    if (probe.LoadFromFile(path) == 0 && probe.image().sampleCount() >= 8)
      candidates.emplace_back(FileSize(path), path);
  }
  std::sort(candidates.begin(), candidates.end());
  return candidates.empty() ? std::string() : candidates[candidates.size() / 2].second;
}

int MakeGrown(const std::string& listPath, const fs::path& dir, uint32_t entries, uint64_t mib) {
  const std::string modulePath = TypicalModule(listPath);
  if (modulePath.empty()) return Fail("no module of 8 samples or more in " + listPath);
  const std::vector<uint8_t> module = ReadFile(modulePath);
  const zab::ModuleType type = zab::TypeFromPath(fs::path(modulePath).extension().string());
  fs::create_directories(dir);
  zab::TuneConverter writer;
  writer.SetPackName("grown.dul");
  const uint64_t fillerBytes = mib << 20;
  const uint32_t average = static_cast<uint32_t>(std::max<uint64_t>(fillerBytes / std::max(entries, 1u), 600));
  Random random(entries);
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t length = (average / 2 + random.Below(average)) & ~1u;
    const std::vector<uint8_t> pcm = MakeSample(length, uint64_t{i} + 5000000);
    writer.pack().Append(pcm, 1, 8, zab::kKindRaw, 8363, zab::ComputeSignature(pcm, 1, 8, length));
  }
  zab::OutputBuffer tune;
  if (writer.LoadFromMemory(module, type) != 0 || writer.BuildOutput(tune, true) != 0)
    return Fail("cannot encode " + modulePath);
  std::vector<zab::PackEntry> packEntries;
  for (const zab::PackSample& sample : writer.pack().entries())
    packEntries.push_back(zab::EntryFromPackSample(sample));
  writer.ClearPackCache();
  const std::vector<uint8_t> pack = zab::WritePack({}, packEntries);
  if (!WriteFile((dir / "grown.dul").string(), pack) || !WriteFile((dir / "grown.zab").string(), tune.data))
    return Fail("cannot write in " + dir.string());
  std::printf("grown: %s, %u samples, beside a pack of %zu entries, %zu bytes\n", modulePath.c_str(),
              writer.image().sampleCount(), packEntries.size(), pack.size());
  return 0;
}

// A collection of distinct content: COPIES copies of the modules, copy k with
// k added to every byte of every sample (copy 0 as it is), so that each copy
// brings samples no other copy has and the pack grows with the collection,
// while the rest of each module (headers, patterns) stays as it was and the
// module still loads. IT's compressed samples are only bytes to the library,
// so they change as well and still load; no player is asked to play them.
int MakeDistinct(const std::string& listPath, const fs::path& dir, uint32_t copies) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> modules;
  std::vector<std::vector<zab::SampleOffsetList::Entry>> samples;
  for (const std::string& path : ReadLines(listPath)) {
    const zab::ModuleType type = zab::TypeFromPath(fs::path(path).extension().string());
    if (!zab::IsModuleFormat(type)) continue;
    std::vector<uint8_t> bytes = ReadFile(path);
    auto handler = zab::CreateHandler(type);
    zab::SampleOffsetList list;
    if (!handler || handler->SampleOffsets(bytes, list) != 0) continue;
    modules.emplace_back(fs::path(path).filename().string(), std::move(bytes));
    samples.push_back(std::move(list.entries));
  }
  if (modules.empty()) return Fail("no module listed its samples in " + listPath);
  uint64_t total = 0;
  for (uint32_t k = 0; k < copies; ++k) {
    char folder[32];
    std::snprintf(folder, sizeof folder, "copy%02u", k);
    fs::create_directories(dir / folder);
    for (size_t m = 0; m < modules.size(); ++m) {
      std::vector<uint8_t> bytes = modules[m].second;
      for (const zab::SampleOffsetList::Entry& sample : samples[m]) {
        const size_t end = std::min<size_t>(bytes.size(), size_t{sample.position} + sample.byteLength);
        for (size_t i = sample.position; i < end; ++i) bytes[i] = static_cast<uint8_t>(bytes[i] + k);
      }
      const fs::path target = dir / folder / modules[m].first;
      if (!WriteFile(target.string(), bytes)) return Fail("cannot write " + target.string());
      total += bytes.size();
    }
  }
  std::printf("distinct: %u copies of %zu modules, %llu bytes\n", copies, modules.size(),
              static_cast<unsigned long long>(total));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "corpus") return MakeCorpus(args[1], args[2]);
  if (args.size() == 4 && args[0] == "vorbis") return MakeVorbis(args[1], args[2], std::stoull(args[3]));
  if (args.size() == 3 && args[0] == "bigpack") return MakeBigPack(args[1], std::stoull(args[2]));
  if (args.size() == 5 && args[0] == "grown")
    return MakeGrown(args[1], args[2], static_cast<uint32_t>(std::stoul(args[3])), std::stoull(args[4]));
  if (args.size() == 4 && args[0] == "distinct")
    return MakeDistinct(args[1], args[2], static_cast<uint32_t>(std::stoul(args[3])));
  return Fail("usage: corpus LIST DIR | vorbis RAW_PACK DIR MAX_PCM_BYTES | bigpack FILE MIB | "
              "grown MODULE DIR ENTRIES MIB | distinct LIST DIR COPIES");
}
