// An invariant rather than a crash: a fuzzed module that ZABConvertMOD
// accepts must come back byte for byte through its tune and a pack written
// from the pack cache (RunRoundTrip); anything else aborts.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zabfuzz::RunRoundTrip(std::span<const uint8_t>(data, size));
  return 0;
}
