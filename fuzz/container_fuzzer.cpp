// The container reader and the container calls on a fuzzed ORN file
// (RunContainer).
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zabfuzz::RunContainer(std::span<const uint8_t>(data, size));
  return 0;
}
