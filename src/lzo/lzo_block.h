// The one way the library compresses and expands blocks with LZO1X:
// LzoCompress at the fast level (LZO1X-1, which the library's own tunes use)
// or the best one (LZO1X-999, which the tools use: slower to make, the same
// stream format, as quick to expand), and LzoExpand, bounds-checked. The
// compressed form is LZO's bare stream; the tune and pack formats record the
// lengths themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace zab {

enum LzoResult : int32_t {
  kLzoOk = 0,
  kLzoExpandFailed = 1,
  kLzoCompressFailed = 2,
  kLzoInitFailed = 3,
};

enum class LzoLevel : uint8_t {
  Fast,  // LZO1X-1
  Best,  // LZO1X-999, or LZO1X-1 where that is smaller
};

// Compresses `source`. On success stores the new buffer in `result` and its
// length in `resultLength` (either may be null). On failure stores nothing.
LzoResult LzoCompress(const uint8_t* source, uint32_t sourceLength, LzoLevel level, std::vector<uint8_t>* result,
                      uint32_t* resultLength);

// Expands an LZO1X stream into at most `capacity` bytes, with the same
// results and ownership as LzoCompress. Never allocates more than the source
// could produce, whatever the capacity says.
LzoResult LzoExpand(const uint8_t* source, uint32_t sourceLength, uint32_t capacity, std::vector<uint8_t>* result,
                    uint32_t* resultLength);


// Expands an LZO1X stream as LzoExpand does (the same streams, the same
// bytes, at most `capacity` of them) without holding what it expands to:
// the bytes are handed to `take` in order, a piece at a time, and only the
// last 48 KiB (as far back as a match reaches) and one piece are kept. A
// stream found damaged part way has already handed out its first pieces;
// false from `take` stops the expansion. kLzoOk with `produced` (may be
// null) the total, kLzoExpandFailed (damaged, too long, or stopped) or
// kLzoInitFailed.
using LzoPieceTaker = std::function<bool(std::span<const uint8_t> piece)>;
LzoResult LzoExpandStreamed(const uint8_t* source, uint32_t sourceLength, uint32_t capacity,
                            const LzoPieceTaker& take, uint64_t* produced);

// The first bytes an LZO1X stream expands to, at most `prefixLength` of
// them, for a reader that needs only a header: the expansion stops there, so
// it costs the prefix whatever the whole stream expands to. The bytes the
// stream gives before it ends or turns out damaged count; kLzoOk with
// whatever they are (perhaps none), kLzoInitFailed when LZO cannot start.
LzoResult LzoExpandPrefix(const uint8_t* source, uint32_t sourceLength, uint32_t prefixLength,
                          std::vector<uint8_t>* result);
// An LZO1X stream that holds the bytes as they are, as one literal run:
// about a byte per 255 larger than them, and expanded by a plain copy. For
// bytes that do not compress (Ogg Vorbis streams, noise).
std::vector<uint8_t> LzoStored(std::span<const uint8_t> bytes);
// The length LzoStored gives for `length` bytes.
uint64_t LzoStoredLength(uint64_t length);

// The largest output an LZO1X stream of `sourceLength` bytes can expand to.
uint64_t LzoExpansionBound(uint32_t sourceLength);

}  // namespace zab
