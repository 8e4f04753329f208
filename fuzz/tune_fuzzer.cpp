// The tune reader on a fuzzed tune against a fixed small pack (RunTune).
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zabfuzz::RunTune(std::span<const uint8_t>(data, size));
  return 0;
}
