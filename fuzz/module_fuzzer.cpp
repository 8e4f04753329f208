// One module handler (ZAB_FUZZ_TYPE: 0 IT, 1 XM, 2 S3M, 3 MOD) on a fuzzed
// file: its SampleOffsets, its Import, and the tune writer on what it
// imported, as ZABConvertMOD runs them. A module that imports must be held
// whole, with every slot a copy of the bytes its list entry names.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "convert/format_handler.h"
#include "convert/tune_converter.h"

#ifndef ZAB_FUZZ_TYPE
#error "ZAB_FUZZ_TYPE names the module format"
#endif

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckImport(std::span<const uint8_t> data) {
  auto lister = zab::CreateHandler(ZAB_FUZZ_TYPE);
  zab::SampleOffsetList list;
  int32_t listed = lister->SampleOffsets(data, list);
  if (listed != 0) Check(list.count() == 0);
  for (const auto& e : list.entries) Check(e.byteLength != 0);

  auto importer = zab::CreateHandler(ZAB_FUZZ_TYPE);
  zab::ModuleImage image;
  if (importer->Import(data, image) != 0) return;
  Check(listed == 0);
  Check(image.bytes.size() == data.size() && std::equal(data.begin(), data.end(), image.bytes.begin()));
  Check(image.sourceLengths.size() == image.slots.size());
  Check(image.slots.size() == list.count());
  for (uint32_t i = 0; i < list.count(); ++i) {
    const auto& e = list.entries[i];
    const auto& slot = image.slots[i];
    Check(slot.length() <= e.byteLength);
    Check(e.position <= data.size() && slot.length() <= data.size() - e.position);
    Check(std::memcmp(slot.data.data(), data.data() + e.position, slot.length()) == 0);
    Check(image.title[image.title.size() - 1] == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  CheckImport(bytes);

  static zab::TuneConverter converter;
  converter.ClearPackCache();
  if (converter.LoadFromMemory(bytes, static_cast<zab::ModuleType>(ZAB_FUZZ_TYPE)) != 0) return 0;
  zab::OutputBuffer tune;
  converter.BuildOutput(tune, true);
  return 0;
}
