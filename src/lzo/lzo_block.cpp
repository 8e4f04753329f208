// LZO1X through liblzo2. Each compression gets its own work area (LZO1X-1's
// dictionary, or LZO1X-999's much larger one), so any number of converters
// can compress on different threads at once.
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

// A literal run at the start of an LZO1X stream: one byte 17 + n for up to
// 238 bytes; n - 3 for up to 18; otherwise 0, a 0 for every further 255 and
// the rest. The stream ends with the end-of-stream match 0x11 0x00 0x00.
constexpr uint64_t kShortRun = 238;
constexpr uint64_t kMediumRun = 18;
constexpr uint8_t kEndMarker[] = {0x11, 0x00, 0x00};

// The output buffer of the fast level, kept by the thread between blocks;
// one past kKeptScratchBytes is given back after its block.
constexpr size_t kKeptScratchBytes = size_t{1} << 20;

std::vector<uint8_t>& FastScratch(size_t bytes) {
  thread_local std::vector<uint8_t> scratch;
  if (scratch.size() < bytes) scratch.resize(bytes);
  return scratch;
}

void ReleaseFastScratch(std::vector<uint8_t>& scratch) {
  if (scratch.size() > kKeptScratchBytes) std::vector<uint8_t>().swap(scratch);
}

uint64_t RunHeaderLength(uint64_t n) {
  if (n == 0) return 0;
  if (n <= kShortRun) return 1;
  return 2 + (n - kMediumRun - 1) / 255;
}

}  // namespace

uint64_t LzoExpansionBound(uint32_t sourceLength) {
  return uint64_t{sourceLength} * kLzoMaxExpansionPerByte + kLzoMaxExpansionSlack;
}

LzoResult LzoCompress(const uint8_t* source, uint32_t sourceLength, LzoLevel level, std::vector<uint8_t>* result,
                      uint32_t* resultLength) {
  if (!LzoReady()) return kLzoInitFailed;
  static const uint8_t kEmpty = 0;
  if (source == nullptr) source = &kEmpty;
  // Neither compressor takes an output limit, so the buffer must hold the
  // worst case. LZO's own documented bound (n + n/16 + 64 + 3) is wider than
  // the n + n/64 + 19 that LZO1X-1 needs in practice; the buffer is shrunk
  // to the produced length afterwards, so only the transient size differs.
  const size_t bound = static_cast<size_t>(uint64_t{sourceLength} + sourceLength / 16 + 64 + 3);
  if (level == LzoLevel::Fast) {
    // The fast level compresses into a buffer the thread keeps, whose pages
    // are already there, and hands over only the produced bytes.
    // Left uninitialised: LZO1X-1 clears the dictionary it keeps there itself.
    // operator new[] aligns at least as strictly as the pointers LZO keeps in it.
    std::unique_ptr<unsigned char[]> workArea(new unsigned char[LZO1X_1_MEM_COMPRESS]);
    std::vector<uint8_t>& scratch = FastScratch(bound);
    lzo_uint produced = scratch.size();
    const bool compressed = lzo1x_1_compress(source, sourceLength, scratch.data(), &produced, workArea.get()) == LZO_E_OK;
    if (compressed && resultLength) *resultLength = static_cast<uint32_t>(produced);
    if (compressed && result) result->assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(produced));
    ReleaseFastScratch(scratch);
    return compressed ? kLzoOk : kLzoCompressFailed;
  }
  std::vector<uint8_t> out(bound);
  lzo_uint produced = out.size();
  int status = LZO_E_ERROR;
  {
    std::unique_ptr<unsigned char[]> dictionary(new unsigned char[LZO1X_999_MEM_COMPRESS]);
    status = lzo1x_999_compress(source, sourceLength, out.data(), &produced, dictionary.get());
    // On strictly periodic blocks LZO1X-1 can come out smaller; it costs a
    // hundredth of LZO1X-999's time, so the best level is the smaller of both.
    std::vector<uint8_t> fast(out.size());
    lzo_uint fastProduced = fast.size();
    static_assert(LZO1X_999_MEM_COMPRESS >= LZO1X_1_MEM_COMPRESS, "the dictionary serves as LZO1X-1's work area");
    if (status == LZO_E_OK &&
        lzo1x_1_compress(source, sourceLength, fast.data(), &fastProduced, dictionary.get()) == LZO_E_OK &&
        fastProduced < produced) {
      out = std::move(fast);
      produced = fastProduced;
    }
  }
  if (status != LZO_E_OK) return kLzoCompressFailed;
  out.resize(produced);
  if (resultLength) *resultLength = static_cast<uint32_t>(produced);
  if (result) *result = std::move(out);
  return kLzoOk;
}

LzoResult LzoExpand(const uint8_t* source, uint32_t sourceLength, uint32_t capacity, std::vector<uint8_t>* result,
                    uint32_t* resultLength) {
  if (!LzoReady()) return kLzoInitFailed;
  static const uint8_t kEmpty = 0;
  if (source == nullptr) source = &kEmpty;
  std::vector<uint8_t> out(static_cast<size_t>(std::min<uint64_t>(capacity, LzoExpansionBound(sourceLength))));
  lzo_uint produced = out.size();
  // A zero-length output buffer still needs a valid pointer for LZO.
  uint8_t scratch = 0;
  uint8_t* target = out.empty() ? &scratch : out.data();
  if (lzo1x_decompress_safe(source, sourceLength, target, &produced, nullptr) != LZO_E_OK) return kLzoExpandFailed;
  out.resize(produced);
  if (resultLength) *resultLength = static_cast<uint32_t>(produced);
  if (result) *result = std::move(out);
  return kLzoOk;
}

LzoResult LzoExpandPrefix(const uint8_t* source, uint32_t sourceLength, uint32_t prefixLength,
                          std::vector<uint8_t>* result) {
  if (!LzoReady()) return kLzoInitFailed;
  static const uint8_t kEmpty = 0;
  if (source == nullptr) source = &kEmpty;
  std::vector<uint8_t> out(static_cast<size_t>(std::min<uint64_t>(prefixLength, LzoExpansionBound(sourceLength))));
  lzo_uint produced = out.size();
  uint8_t scratch = 0;
  uint8_t* target = out.empty() ? &scratch : out.data();
  // Every way the safe decompressor stops (the end, an overrun of the
  // prefix, damage) leaves in `produced` the bytes it had written until then.
  lzo1x_decompress_safe(source, sourceLength, target, &produced, nullptr);
  out.resize(std::min<size_t>(produced, out.size()));
  if (result) *result = std::move(out);
  return kLzoOk;
}

uint64_t LzoStoredLength(uint64_t length) { return RunHeaderLength(length) + length + sizeof kEndMarker; }

std::vector<uint8_t> LzoStored(std::span<const uint8_t> bytes) {
  const uint64_t n = bytes.size();
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(LzoStoredLength(n)));
  if (n > kShortRun) {
    out.push_back(0);
    uint64_t rest = n - kMediumRun;
    for (; rest > 255; rest -= 255) out.push_back(0);
    out.push_back(static_cast<uint8_t>(rest));
  } else if (n > 0) {
    out.push_back(static_cast<uint8_t>(17 + n));
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.insert(out.end(), std::begin(kEndMarker), std::end(kEndMarker));
  return out;
}

}  // namespace zab
