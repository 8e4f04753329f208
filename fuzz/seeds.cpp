// Writes the seed corpora of the fuzz targets: files built by the fixture
// builders (every tune, pack and container layout, Vorbis streams, LZO
// blocks) and the real modules listed in a corpus list.
//   fuzz_seeds OUTDIR [MODULE_LIST]
// OUTDIR/<target>/ gets one file per seed.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "convert/format_table.h"
#include "module_targets.h"
#include "support/fixture_modules.h"
#include "support/fixture_pack.h"
#include "pack/sample_pack.h"
#include "pack/pack_writer.h"

using namespace zabtest;

namespace {

// Set once in main before the first seeding function runs. Every path written, copied or read back
// below starts with it.
std::string outRoot;

// Writes one seed as outRoot/target/name, creating the target's directory on first use. Empty
// bytes leave no file and no directory, so a target whose seeds are all empty would have nothing
// for CopySeeds to list.
void Seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  if (bytes.empty()) return;
  std::filesystem::create_directories(outRoot + "/" + target);
  WriteFile(outRoot + "/" + target + "/" + name, bytes);
}

// Puts control bytes in front of a body, for targets whose first input byte picks options rather
// than being part of the file under test.
Bytes Prefixed(std::initializer_list<uint8_t> head, const Bytes& body) {
  Bytes out(head);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// One path per line, taken whole, with empty lines skipped. No list, or a list that cannot be
// opened, gives an empty vector, so the run goes on with the built fixtures alone.
std::vector<std::string> RealModules(const char* listPath) {
  std::vector<std::string> paths;
  if (listPath == nullptr) return paths;
  std::ifstream list(listPath);
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) paths.push_back(line);
  return paths;
}

// The type comes from the path alone, so callers can drop a listed file before looking at its
// contents.
zab::ModuleType TypeOf(const std::string& path) { return zab::TypeFromPath(path); }

void ModuleSeeds(const std::vector<std::string>& real) {
  const std::vector<TrackerSample>& s = kTrackerSamples;
  Seed("it", "fixture", MakeFixtureIt(s));
  std::vector<TrackerSample> withCompressed = s;
  withCompressed.insert(withCompressed.begin() + 1, TrackerSample{400, false, false, true});
  Seed("it", "compressed", MakeFixtureIt(withCompressed));
  Seed("xm", "fixture", MakeFixtureXm(s));
  Seed("s3m", "fixture", MakeFixtureS3m(s));
  for (const char* sig : {"M.K.", "6CHN", "16CH", "FLT8", "OCTA", "CD81", "TDZ4", "M!K!"})
    Seed("mod", std::string("fixture-") + sig, MakeFixtureMod(kModSampleBytes, sig, 2));
  // The offsets follow the MOD layout: a 20-byte title, then 31 sample headers of 30 bytes.
  // Headers 15 to 30 therefore fill bytes 470 to 949.
  Bytes fifteen = MakeFixtureMod({600, 800});
  // The 15-sample layout: no headers 15..30 and no signature.
  fifteen.erase(fifteen.begin() + 20 + 15 * 30, fifteen.begin() + 20 + 31 * 30);
  // This offset holds only after the erase above. Byte 470 is now the song length; that byte, the
  // one after it and 128 order bytes make 130, which puts the four signature bytes at 600 to 603.
  fifteen.erase(fifteen.begin() + 20 + 15 * 30 + 130, fifteen.begin() + 20 + 15 * 30 + 134);
  fifteen[20 + 15 * 30] = 2;  // song length 2: not a name character
  Seed("mod", "fifteen", fifteen);
  for (const auto& path : real) {
    zab::ModuleType type = TypeOf(path);
    if (!zab::IsModuleFormat(type)) continue;
    // The type check above has to come first, because the row Find returns is dereferenced. Only
    // the file name is kept, so two listed modules of one format with the same name share one
    // path.
    Seed(zabfuzz::TargetName(*zab::Formats().Find(type)), std::filesystem::path(path).filename().string(),
         ReadFile(path));
  }
}

void RoundtripSeeds(const std::vector<std::string>& real) {
  using zabfuzz::RoundTripFormatBits;
  Seed("roundtrip", "it", Prefixed({RoundTripFormatBits(zab::kTypeIt)}, MakeFixtureIt(kTrackerSamples)));
  Seed("roundtrip", "xm", Prefixed({RoundTripFormatBits(zab::kTypeXm)}, MakeFixtureXm(kTrackerSamples)));
  Seed("roundtrip", "s3m", Prefixed({RoundTripFormatBits(zab::kTypeS3m)}, MakeFixtureS3m(kTrackerSamples)));
  Seed("roundtrip", "mod", Prefixed({RoundTripFormatBits(zab::kTypeMod)}, MakeFixtureMod(kModSampleBytes)));
  // Bits 2 and 3 are the pack options and RoundTripFormatBits leaves them clear, so adding them
  // does not change the format. For row 3 the byte becomes 3 | 4 | 8 = 15, and RoundTripFormat
  // still reads 15 & 3 = 3.
  const auto compressedScrambled = static_cast<uint8_t>(RoundTripFormatBits(zab::kTypeMod) | 4 | 8);
  Seed("roundtrip", "mod-compressed-scrambled", Prefixed({compressedScrambled}, MakeFixtureMod({1200, 1200, 300})));
  for (const auto& path : real) {
    zab::ModuleType type = TypeOf(path);
    Bytes bytes = ReadFile(path);
    // The limit is on the module itself, without the format byte put in front.
    if (!zab::IsModuleFormat(type) || bytes.size() > 120000) continue;
    Seed("roundtrip", std::filesystem::path(path).filename().string(), Prefixed({RoundTripFormatBits(type)}, bytes));
  }
}

void LzoSeeds() {
  for (const Bytes& plain : {MakeFixtureMod(kModSampleBytes), Bytes(5000, 0), SamplePcm(3000, 5), Bytes{}}) {
    Bytes packed;
    uint32_t length = 0;
    zab::LzoCompress(plain.data(), static_cast<uint32_t>(plain.size()), zab::LzoLevel::Fast, &packed, &length);
    // A seed is the plain length as four little-endian bytes, then the compressed block. Because
    // of those four bytes even the empty input gives a seed that Seed does not skip.
    Bytes seed(4);
    SetU32LE(seed, 0, static_cast<uint32_t>(plain.size()));
    seed.insert(seed.end(), packed.begin(), packed.end());
    Seed("lzo", "block-" + std::to_string(plain.size()), seed);
  }
}

// Sixteen-bit little-endian ramp from -10000 up to at most 9999, two bytes a frame. With step 37,
// frame 540 is 19980 - 10000 = 9980, and frame 541 wraps to 17 - 10000 = -9983.
Bytes MonoPcm16(size_t frames, size_t step) {
  Bytes pcm;
  for (size_t i = 0; i < frames; ++i) {
    const int value = static_cast<int>((i * step) % 20000) - 10000;
    PutU16LE(pcm, static_cast<uint16_t>(static_cast<int16_t>(value)));
  }
  return pcm;
}

void VorbisSeeds() {
  Bytes mono = zab::EncodeVorbis(MonoPcm16(4000, 37), 16, 1, 22050, 0.0f);
  Bytes stereo8;
  // Interleaved 8-bit stereo, 3000 frames: even bytes step by 7 and odd ones by 3, modulo 256, so
  // the two channels differ.
  for (size_t i = 0; i < 6000; ++i) stereo8.push_back(static_cast<uint8_t>(i * (i % 2 ? 3 : 7)));
  Bytes stereo = zab::EncodeVorbis(stereo8, 8, 2, 11025, 0.0f);
  // Two whole Ogg streams end to end, with different channel counts and rates, so a reader meets a
  // change of format in mid-file.
  Bytes chained = mono;
  chained.insert(chained.end(), stereo.begin(), stereo.end());
  Seed("vorbis", "mono16", Prefixed({1}, mono));
  Seed("vorbis", "stereo8", Prefixed({0}, stereo));
  Seed("vorbis", "chained", Prefixed({1}, chained));
  Seed("vorbis", "odd-width", Prefixed({2}, mono));
}

// The trailer the pack fuzzer reads: every index up to `count` wanted.
Bytes WithTrailer(Bytes pack, size_t count, int8_t passwordSum) {
  // At most 127 indices are listed, and the count byte holds the capped number. Five entries with
  // sum 37 append 0 1 2 3 4, then 5, then 37; 300 entries append 0 to 126, then 127.
  size_t listed = std::min<size_t>(count, 127);
  for (size_t i = 0; i < listed; ++i) pack.push_back(static_cast<uint8_t>(i));
  pack.push_back(static_cast<uint8_t>(listed));
  pack.push_back(static_cast<uint8_t>(passwordSum));
  return pack;
}

void PackSeeds() {
  // A copy, so the trimming below stays local. It keeps the first three and the last four entries
  // and needs at least seven to start with.
  PackModel base = FixedPackModel();
  // Keep the seeds small: a few raw entries, the odd ones and the Vorbis one.
  base.entries.erase(base.entries.begin() + 3, base.entries.end() - 4);
  struct Version {
    uint8_t major, minor;
  };
  for (Version v : {Version{0, 7}, {1, 0}, {1, 22}, {1, 23}, {1, 26}, {1, 28}, {1, 29}, {1, 36}}) {
    for (int compressed = 0; compressed < 2; ++compressed) {
      for (int scrambled = 0; scrambled < 2; ++scrambled) {
        PackModel m = base;
        m.major = v.major;
        m.minor = v.minor;
        m.compressed = static_cast<uint8_t>(compressed);
        m.scrambled = static_cast<uint8_t>(scrambled);
        // Versions for which Has(23) is false get no scrambled seed.
        if (scrambled && !m.Has(23)) continue;
        // The same sum makes the key for SerializePack and goes into the trailer, where the pack
        // target finds it to derive the key again. The two must match for a scrambled pack to be
        // readable.
        int8_t sum = scrambled ? 37 : 0;
        std::string name = std::to_string(v.major) + "." + std::to_string(v.minor) + (compressed ? "-lzo" : "") +
                           (scrambled ? "-scrambled" : "");
        Seed("pack", name, WithTrailer(SerializePack(m, zab::SamplePack::KeyFromSum(sum)), m.entries.size(), sum));
      }
    }
  }
}

void TuneSeeds(const std::vector<std::string>& real) {
  struct Version {
    uint8_t major, minor;
  };
  for (Version v : {Version{0, 3}, {1, 10}, {1, 11}, {1, 12}, {1, 14}, {1, 15}, {1, 19}, {1, 20}}) {
    ModTuneFixture f = MakeModTune(kModSampleBytes, v.minor);
    Bytes tune = f.tune;
    // MakeModTune is given only the minor version, so the major one is written over byte 4 of the
    // finished tune.
    tune[4] = v.major;
    Seed("tune", "mod-" + std::to_string(v.major) + "." + std::to_string(v.minor), tune);
  }
  // Every transform, at volumes that scale.
  const uint32_t vorbis = static_cast<uint32_t>(FixedPackModel().entries.size() - 1);
  TuneFixture t;
  t.sourceExtension = ".MOD";
  Bytes module = MakeFixtureMod({});
  t.image = module;
  t.records = {{0, 1000, 0, 0, 0, 100},   {1, 2000, 0, 1, 0, 50},   {2, 300, 0, 2, 300, 200},
               {3, 1000, 0, 3, 4, 100},   {4, 500, 0, 4, 500, 255}, {vorbis, 6000, 0, 0, 0, 100},
               {15, 0, 0, 0, 0, 100},     {16, 10, 0, 1, 0, 100}};
  t.extras = {4};
  Seed("tune", "transforms", MakeTune(t));
  // Real modules can have more samples than the fixed pack has entries. The modulo below keeps
  // each index inside the pack: with 20 entries, sample 23 would use entry 3.
  uint32_t count = static_cast<uint32_t>(FixedPackModel().entries.size());
  const std::vector<TrackerSample>& s = kTrackerSamples;
  Seed("tune", "it", TuneFromModule(MakeFixtureIt(s), zab::kTypeIt, [](uint32_t i) { return 3 + 8 + i; }));
  Seed("tune", "xm", TuneFromModule(MakeFixtureXm(s), zab::kTypeXm, [](uint32_t i) { return 3 + 4 + i; }));
  Seed("tune", "s3m", TuneFromModule(MakeFixtureS3m(s), zab::kTypeS3m, [](uint32_t i) { return 3 + i; }));
  for (const auto& path : real) {
    zab::ModuleType type = TypeOf(path);
    Bytes bytes = ReadFile(path);
    if (!zab::IsModuleFormat(type) || bytes.size() > 120000) continue;
    Seed("tune", std::filesystem::path(path).filename().string(),
         TuneFromModule(bytes, type, [count](uint32_t i) { return i % count; }));
  }
}

void ContainerSeeds() {
  ModTuneFixture f = MakeModTune(kModSampleBytes, 20, "");
  const Bytes& pack = FixedPackBytes();
  Bytes text = {'h', 'e', 'l', 'l', 'o'};
  Seed("container", "tune-pack", MakeOrn({{1, "SONG", f.tune}, {2, "SAMPLES", pack}, {3, "README", text}}));
  // The pack comes before the tunes, one ID is eight characters long and two tunes share the
  // container.
  Seed("container", "pack-first", MakeOrn({{2, "SAMPLES", pack}, {1, "ABCDEFGH", f.tune}, {1, "b", f.tune}}));
  Bytes lower = MakeOrn({{1, "x", MakeModTune({600}, 12, "").tune}, {2, "p", pack}});
  lower[0] = 'o';
  Seed("container", "lower-case", lower);
  // A tune with no pack beside it leads to the decode result for a container without a pack.
  Seed("container", "no-pack", MakeOrn({{1, "SONG", f.tune}}));
}

// The libzab targets read the inputs of the core's targets of the same
// files: tunes, a format byte and a module, packs, containers; the entry
// checks a tune with the fixed pack it was made against.
void CopySeeds(const std::string& from, const std::string& to) {
  // copy_file does not create directories, so the target is made first. The source must already
  // exist, or directory_iterator throws; overwriting lets the program run again on the same
  // OUTDIR.
  std::filesystem::create_directories(outRoot + "/" + to);
  for (const auto& e : std::filesystem::directory_iterator(outRoot + "/" + from))
    std::filesystem::copy_file(e.path(), outRoot + "/" + to + "/" + e.path().filename().string(),
                               std::filesystem::copy_options::overwrite_existing);
}

// Works from the files on disk rather than from memory, so whatever already lies in the source
// directories is taken along too.
void ZabSeeds() {
  CopySeeds("tune", "tune_layout");
  CopySeeds("roundtrip", "extent");
  CopySeeds("pack", "pack_query");
  CopySeeds("container", "zab_container");
  const Bytes& pack = FixedPackBytes();
  for (const auto& e : std::filesystem::directory_iterator(outRoot + "/tune")) {
    Bytes tune = ReadFile(e.path().string());
    // The entry check input has a 16-bit tune length, so a longer tune cannot be described.
    if (tune.size() > 0xFFFF) continue;
    // Control 0 checks the entries the tune uses and 2 every entry of the pack. Bit 0 stays clear,
    // so both run without a password.
    for (uint8_t control : {uint8_t{0}, uint8_t{2}}) {
      // The length is little-endian, low byte first: a tune of 5000 bytes (0x1388) gives 0x88,
      // 0x13. RunEntryCheck splits tune from pack by it.
      Bytes input = {control, static_cast<uint8_t>(tune.size() & 0xFF), static_cast<uint8_t>(tune.size() >> 8)};
      input.insert(input.end(), tune.begin(), tune.end());
      input.insert(input.end(), pack.begin(), pack.end());
      Seed("entry_check", e.path().filename().string() + (control ? "-pack" : "-tune"), input);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTDIR [MODULE_LIST]\n", argv[0]);
    return 2;
  }
  outRoot = argv[1];
  std::vector<std::string> real = RealModules(argc > 2 ? argv[2] : nullptr);
  ModuleSeeds(real);
  RoundtripSeeds(real);
  LzoSeeds();
  VorbisSeeds();
  PackSeeds();
  TuneSeeds(real);
  ContainerSeeds();
  // Has to come last, since it copies and reads the tune, roundtrip, pack and container seeds
  // written by the calls above.
  ZabSeeds();
  return 0;
}
