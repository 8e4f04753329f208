// The libzab targets, one executable each, picked by ZAB_FUZZ_RUN (the
// functions of zab_harness.h): the library's queries and checks on fuzzed
// tunes, modules, packs and containers, through its exported calls.
#include <cstddef>
#include <cstdint>

#include "zab_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zabfuzz::ZAB_FUZZ_RUN(std::span<const uint8_t>(data, size));
  return 0;
}
