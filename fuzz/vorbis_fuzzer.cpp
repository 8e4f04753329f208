// DecodeVorbisSample on a fuzzed Ogg stream. The first byte picks the output
// width (8, 16, or any other value, which must be handled without harm). The
// custom mutator puts right checksums on every page after mutating, so the
// mutations reach the Vorbis headers and audio packets instead of stopping at
// libogg's page check.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "ogg_pages.h"
#include "pack/vorbis_decode.h"
#include "stream/byte_stream.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

int WidthFromByte(uint8_t b) {
  switch (b % 4) {
    case 0: return 8;
    case 1: return 16;
    case 2: return b;  // any other width
    default: return 16;
  }
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned) {
  size_t n = LLVMFuzzerMutate(data, size, maxSize);
  if (n > 1) zabfuzz::RepairOggPages(data + 1, n - 1);
  return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto output = zab::ByteStream::OpenMemoryWriter();
  int width = WidthFromByte(data[0]);
  int32_t status = zab::DecodeVorbisSample(static_cast<uint32_t>(size - 1), data + 1, width, *output);
  if (status != 0 && status != 1) std::abort();
  // Whole values only, whatever the stream held.
  if ((width == 16) && output->size() % 2 != 0) std::abort();
  return 0;
}
