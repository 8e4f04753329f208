// The MOD layout as this library reads it: the title, 15 or 31 sample
// headers, the order table, in the 31-sample layout a signature naming the
// channels, the patterns, then the sample data in header order. Offsets are
// from the start of the record, in file order; numbers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zab::mod {

inline constexpr uint64_t kTitle = 0;
inline constexpr size_t kTitleBytes = 20;
inline constexpr uint64_t kSampleHeaders = 20;
inline constexpr uint64_t kSampleHeaderBytes = 30;
inline constexpr uint32_t kShortLayoutSamples = 15;
inline constexpr uint32_t kLongLayoutSamples = 31;

// Sample header.
inline constexpr uint64_t kSampleName = 0;
inline constexpr size_t kSampleNameBytes = 22;
inline constexpr uint64_t kSampleWords = 22;  // the length in 2-byte words

// After the fifteenth sample header: the sixteenth sample's name in the
// 31-sample layout, the song length, the restart byte and the first 20
// orders in the 15-sample one.
inline constexpr uint64_t kLayoutProbe = kSampleHeaders + kShortLayoutSamples * kSampleHeaderBytes;  // 470
inline constexpr size_t kLayoutProbeBytes = 22;

inline constexpr uint32_t kOrderCount = 128;
// 31-sample layout.
inline constexpr uint64_t kLongOrders = 952;
inline constexpr uint64_t kSignature = 1080;
inline constexpr size_t kSignatureFieldBytes = 4;
inline constexpr uint64_t kLongPatterns = 1084;
// 15-sample layout: no signature, 4 channels.
inline constexpr uint64_t kShortOrders = 472;
inline constexpr uint64_t kShortPatterns = 600;

inline constexpr uint32_t kBytesPerChannel = 64 * 4;  // a pattern is 64 rows of 4-byte notes per channel
inline constexpr uint32_t kFlt8PatternBytes = 2048;
inline constexpr uint32_t kDefaultChannels = 4;

}  // namespace zab::mod
