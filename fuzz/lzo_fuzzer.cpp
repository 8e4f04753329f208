// LZO1X expansion, compression and the stored form on fuzzed bytes (RunLzo).
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zabfuzz::RunLzo(std::span<const uint8_t>(data, size));
  return 0;
}
