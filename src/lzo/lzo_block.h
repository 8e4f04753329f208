// LzoBlock: the one way the library compresses (LZO1X-1) and expands (LZO1X,
// bounds-checked) a block. The compressed form is LZO's bare stream; the tune
// and pack formats record the lengths themselves.
#pragma once

#include <cstdint>
#include <vector>

namespace zab {

enum LzoResult : int32_t {
  kLzoOk = 0,
  kLzoExpandFailed = 1,
  kLzoCompressFailed = 2,
  kLzoInitFailed = 3,
};

// Compresses `source` (compress set) or expands it into at most `capacity`
// bytes. On success stores the new buffer in `result` and its length in
// `resultLength` (either may be null). On failure stores nothing.
// Expansion never allocates more than the source could produce, whatever the
// capacity says.
int32_t LzoBlock(const uint8_t* source, uint32_t sourceLength, uint32_t capacity,
                 std::vector<uint8_t>* result, uint32_t* resultLength, bool compress);

// The largest output an LZO1X stream of `sourceLength` bytes can expand to.
uint64_t LzoExpansionBound(uint32_t sourceLength);

}  // namespace zab
