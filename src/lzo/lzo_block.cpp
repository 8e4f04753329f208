// LZO1X through liblzo2. Each compression gets its own work area, so any
// number of converters can compress on different threads at once.
#include "lzo/lzo_block.h"

#include <lzo/lzo1x.h>

#include <algorithm>
#include <memory>

#include "format_limits.h"

namespace zab {
namespace {

// lzo_init only checks how liblzo2 was built; the answer never changes, so it
// is asked once (a function-local static is initialised once, thread-safely).
bool LzoReady() {
  static const bool ready = lzo_init() == LZO_E_OK;
  return ready;
}

}  // namespace

uint64_t LzoExpansionBound(uint32_t sourceLength) {
  return uint64_t{sourceLength} * kLzoMaxExpansionPerByte + kLzoMaxExpansionSlack;
}

int32_t LzoBlock(const uint8_t* source, uint32_t sourceLength, uint32_t capacity,
                 std::vector<uint8_t>* result, uint32_t* resultLength, bool compress) {
  if (!LzoReady()) return kLzoInitFailed;
  static const uint8_t kEmpty = 0;
  if (source == nullptr) source = &kEmpty;

  std::vector<uint8_t> out;
  lzo_uint produced = 0;
  if (compress) {
    // lzo1x_1_compress takes no output limit, so the buffer must hold its
    // worst case. LZO's own documented bound (n + n/16 + 64 + 3) is wider than
    // the n + n/64 + 19 that LZO1X-1 needs in practice; the buffer is shrunk
    // to the produced length afterwards, so only the transient size differs.
    uint64_t bound = uint64_t{sourceLength} + sourceLength / 16 + 64 + 3;
    out.resize(static_cast<size_t>(bound));
    produced = out.size();
    // Left uninitialised: LZO1X-1 clears the dictionary it keeps there itself.
    // operator new[] aligns at least as strictly as the pointers LZO keeps in it.
    std::unique_ptr<unsigned char[]> workArea(new unsigned char[LZO1X_1_MEM_COMPRESS]);
    if (lzo1x_1_compress(source, sourceLength, out.data(), &produced, workArea.get()) != LZO_E_OK)
      return kLzoCompressFailed;
  } else {
    uint64_t room = std::min<uint64_t>(capacity, LzoExpansionBound(sourceLength));
    out.resize(static_cast<size_t>(room));
    produced = out.size();
    // A zero-length output buffer still needs a valid pointer for LZO.
    uint8_t scratch = 0;
    uint8_t* target = out.empty() ? &scratch : out.data();
    if (lzo1x_decompress_safe(source, sourceLength, target, &produced, nullptr) != LZO_E_OK)
      return kLzoExpandFailed;
  }
  out.resize(produced);
  if (resultLength) *resultLength = static_cast<uint32_t>(produced);
  if (result) *result = std::move(out);
  return kLzoOk;
}

}  // namespace zab
