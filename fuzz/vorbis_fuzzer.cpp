// DecodeVorbisSample on a fuzzed Ogg stream (RunVorbis). The custom mutator
// puts right checksums on every page after mutating, so the mutations reach
// the Vorbis headers and audio packets instead of stopping at libogg's page
// check.
#include <cstddef>
#include <cstdint>

#include "harness.h"
#include "ogg_pages.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned) {
  size_t n = LLVMFuzzerMutate(data, size, maxSize);
  if (n > 1) zabfuzz::RepairOggPages(data + 1, n - 1);
  return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zabfuzz::RunVorbis(std::span<const uint8_t>(data, size));
  return 0;
}
