// One module handler (ZAB_FUZZ_TARGET: the format's extension, "it", "xm",
// ...) on a fuzzed file: its SampleOffsets and Import, and the tune writer on
// what it imported.
#include <cstddef>
#include <cstdint>

#include "harness.h"

#ifndef ZAB_FUZZ_TARGET
#error "ZAB_FUZZ_TARGET names the module format"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zab::ModuleType type = zabfuzz::ModuleTypeOfTarget(ZAB_FUZZ_TARGET);
  zabfuzz::Check(type != zab::kTypeUnknown);
  zabfuzz::RunModule(type, std::span<const uint8_t>(data, size));
  return 0;
}
