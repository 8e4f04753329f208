// The container reader and the container calls on a fuzzed ORN file: the
// OrnPack look-ups over whatever it holds, then ZABLoadORN and a conversion
// of each of the first units. A failed unit conversion must leave the
// container open and answering as before.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "container/orn_pack.h"
#include "fixtures.h"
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

void LookUp(const zab::OrnPack& pack) {
  for (uint32_t i = 0; i < pack.count() && i < 16; ++i) {
    const zab::OrnUnit* unit = pack.UnitAt(i);
    Check(unit != nullptr);
    uint32_t found = pack.FindById(unit->Id());
    Check(found <= i || found == zab::NotFound);
  }
  Check(pack.UnitAt(pack.count()) == nullptr);
  for (uint8_t type = 0; type < 4; ++type) pack.FindByType(0, type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = InitZABDll(1, 4) == 0;
  Check(initialised);
  const std::string path = Dir().File("in.orn");
  const std::string out = Dir().File("out.mod");
  if (!zabfuzz::WriteFile(path, std::span<const uint8_t>(data, size))) return 0;

  zab::OrnPack pack;
  if (pack.ReadFile(path) == 0) LookUp(pack);

  if (ZABLoadORN(path.c_str()) != 0) {
    Check(ZABGetORNUnitType(0) == -1);
    return 0;
  }
  Check(ZABLoadORN(path.c_str()) == 10);
  for (int32_t i = 0; i < 4; ++i) {
    int32_t type = ZABGetORNUnitType(i);
    if (type < 0) break;
    int32_t result = ZABLoadORNUnit(i, out.c_str());
    Check(result == 0 || result == 4 || result == 6 || result == 13);
    if (result == 0) zabfuzz::Stats::Count("units_converted");
    Check(ZABGetORNUnitType(i) == type);
  }
  Check(ZABCloseORN() == 0);
  return 0;
}
