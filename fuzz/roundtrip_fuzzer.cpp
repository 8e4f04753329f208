// An invariant rather than a crash: a fuzzed module that ZABConvertMOD
// accepts must come back byte for byte through its tune and a pack written
// from the pack cache; anything else aborts.
// Input: one byte (bits 0-1 the format: 0 IT, 1 XM, 2 S3M, 3 MOD; bit 2 a
// compressed pack; bit 3 a scrambled pack under a password), then the module.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "frame/library_state.h"
#include "packwriter/pack_writer.h"
#include "stats.h"
#include "zabdll.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

const zabfuzz::TempDir& Dir() {
  static zabfuzz::TempDir dir;
  return dir;
}

void SetPassword(const char* text) {
  std::vector<char> buffer(text, text + std::strlen(text) + 1);
  ZABSetPassword(buffer.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = InitZABDll(1, 10) == 0;
  Check(initialised);
  if (size < 1) return 0;
  const uint8_t options = data[0];
  const char* extensions[4] = {".it", ".xm", ".s3m", ".mod"};
  const std::string module = Dir().File(std::string("in") + extensions[options & 3]);
  const std::string tune = Dir().File("song.zab");
  const std::string pack = Dir().File("pack.dul");
  const std::string back = Dir().File(std::string("back") + extensions[options & 3]);
  std::span<const uint8_t> moduleBytes(data + 1, size - 1);
  if (!zabfuzz::WriteFile(module, moduleBytes)) return 0;

  zab::TuneConverter& converter = *zab::State().converter;
  converter.ClearPackCache();
  const bool scrambled = options & 8;
  SetPassword(scrambled ? "Fuzz" : "");
  converter.SetPackName("pack.dul");
  if (ZABConvertMOD(module.c_str(), tune.c_str()) != 0) return 0;
  zabfuzz::Stats::Count("modules_accepted");

  zabtools::PackOptions packOptions;
  packOptions.compressed = options & 4;
  packOptions.scrambled = scrambled;
  packOptions.passwordSum = zabtools::PasswordSum("Fuzz") * scrambled;
  std::vector<zabtools::PackEntry> entries;
  for (const zab::PackSample& sample : converter.pack().entries())
    entries.push_back(zabtools::EntryFromPackSample(sample));
  Check(zabfuzz::WriteFile(pack, zabtools::WritePack(packOptions, entries)));

  Check(ZABConvertZAB(tune.c_str(), back.c_str(), 1) == 0);
  zabfuzz::Bytes rebuilt = zabfuzz::ReadFile(back);
  Check(rebuilt.size() == moduleBytes.size() && std::equal(rebuilt.begin(), rebuilt.end(), moduleBytes.begin()));
  zabfuzz::Stats::Count("round_trips_checked");
  return 0;
}
