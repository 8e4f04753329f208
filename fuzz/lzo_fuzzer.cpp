// LzoBlock on fuzzed bytes: expansion into a fuzzed capacity never yields more
// than the capacity and stores nothing on failure; compressing the bytes and
// expanding them again gives them back, and one byte less room fails.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lzo/lzo_block.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t capacity = data[0] | (data[1] << 8) | (data[2] << 16) | (uint32_t{data[3]} << 24);
  // Capacities up to 16 MiB; the rest of the range behaves like the top of it.
  capacity &= 0x00FFFFFFu;
  const uint8_t* stream = data + 4;
  uint32_t length = static_cast<uint32_t>(size - 4);

  const std::vector<uint8_t> untouched = {0xAB};
  std::vector<uint8_t> result = untouched;
  uint32_t resultLength = 0xDEADBEEF;
  int32_t status = zab::LzoBlock(stream, length, capacity, &result, &resultLength, false);
  if (status == 0) {
    Check(resultLength == result.size() && resultLength <= capacity);
  } else {
    Check(status == zab::kLzoExpandFailed && result == untouched && resultLength == 0xDEADBEEF);
  }

  std::vector<uint8_t> packed;
  uint32_t packedLength = 0;
  Check(zab::LzoBlock(stream, length, 0, &packed, &packedLength, true) == 0);
  Check(packedLength == packed.size());
  std::vector<uint8_t> back;
  uint32_t backLength = 0;
  Check(zab::LzoBlock(packed.data(), packedLength, length, &back, &backLength, false) == 0);
  Check(backLength == length && std::equal(back.begin(), back.end(), stream));
  if (length > 0) Check(zab::LzoBlock(packed.data(), packedLength, length - 1, nullptr, nullptr, false) != 0);
  return 0;
}
