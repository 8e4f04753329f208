// One module handler (ZAB_FUZZ_TYPE: 0 IT, 1 XM, 2 S3M, 3 MOD) on a fuzzed
// file: its SampleOffsets and Import, and the tune writer on what it imported.
#include <cstddef>
#include <cstdint>

#include "harness.h"

#ifndef ZAB_FUZZ_TYPE
#error "ZAB_FUZZ_TYPE names the module format"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zabfuzz::RunModule(static_cast<zab::ModuleType>(ZAB_FUZZ_TYPE), std::span<const uint8_t>(data, size));
  return 0;
}
