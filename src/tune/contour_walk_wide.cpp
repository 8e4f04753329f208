// The contour walk in AVX-512. Only the functions marked for it use those
// instructions; callers ask Usable() first, so the library still runs on any
// x86-64 processor.
//
// A value's term needs the last value before it that was not an extreme.
// Packing a block's other values together (compress) puts that value right
// before each of them, so their changes are those of neighbours; the
// extremes only count, by the parity of their number.
#include "tune/contour_walk_wide.h"

#include <cstddef>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZAB_WIDE_WALK 1
// g++ 12 takes the deliberately undefined vectors inside its AVX-512
// intrinsics for uninitialised ones.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#endif

namespace zab::wide {

#if defined(ZAB_WIDE_WALK)

namespace {

#define ZAB_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi,avx512vbmi2")))

// The lowest `count` of 64 lanes (or 32, given a count up to 32).
inline uint64_t LowLanes(uint64_t count) { return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1; }

// Lane numbers for the permutes: every other lane, and the lane before
// each (the first lane's is never used).
template <typename Lane, size_t Lanes>
struct LaneNumbers {
  alignas(64) Lane even[Lanes];
  alignas(64) Lane before[Lanes];
  constexpr LaneNumbers() : even(), before() {
    for (size_t k = 0; k < Lanes; ++k) {
      even[k] = static_cast<Lane>(2 * k);
      before[k] = static_cast<Lane>(k == 0 ? 0 : k - 1);
    }
  }
};
constexpr LaneNumbers<uint8_t, 64> kByteLanes;
constexpr LaneNumbers<uint16_t, 32> kWordLanes;

// Up to 64 bytes of values that lie `stride` (1 or 2) apart; the loads touch
// none of the bytes past the last value.
ZAB_AVX512 __m512i LoadValues8(const uint8_t* at, uint64_t count, uint64_t stride, __m512i evenBytes) {
  if (stride == 1) return _mm512_maskz_loadu_epi8(LowLanes(count), at);
  const uint64_t bytes = 2 * count - 1;
  const __m512i first = _mm512_maskz_loadu_epi8(LowLanes(bytes), at);
  const __m512i second = bytes > 64 ? _mm512_maskz_loadu_epi8(LowLanes(bytes - 64), at + 64) : _mm512_setzero_si512();
  return _mm512_permutex2var_epi8(first, evenBytes, second);
}
// Up to 32 16-bit values `stride` (2 or 4) bytes apart.
ZAB_AVX512 __m512i LoadValues16(const uint8_t* at, uint64_t count, uint64_t stride, __m512i evenWords) {
  if (stride == 2) return _mm512_maskz_loadu_epi16(static_cast<__mmask32>(LowLanes(count)), at);
  const uint64_t words = 2 * count - 1;
  const __m512i first = _mm512_maskz_loadu_epi16(static_cast<__mmask32>(LowLanes(words)), at);
  const __m512i second = words > 32 ? _mm512_maskz_loadu_epi16(static_cast<__mmask32>(LowLanes(words - 32)), at + 64)
                                    : _mm512_setzero_si512();
  return _mm512_permutex2var_epi16(first, evenWords, second);
}

// The XOR of all bytes of a vector.
ZAB_AVX512 uint8_t XorOfBytes(__m512i x) {
  const __m256i half = _mm256_xor_si256(_mm512_castsi512_si256(x), _mm512_extracti64x4_epi64(x, 1));
  const __m128i quarter = _mm_xor_si128(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
  uint64_t folded = static_cast<uint64_t>(_mm_cvtsi128_si64(quarter)) ^ static_cast<uint64_t>(_mm_extract_epi64(quarter, 1));
  folded ^= folded >> 32;
  folded ^= folded >> 16;
  folded ^= folded >> 8;
  return static_cast<uint8_t>(folded);
}

// The change bytes of 8 changes (the dwords of `changes`) against `high`.
ZAB_AVX512 __m256i ChangeBytes(__m256i changes, __m512d high) {
  const __m512d scaled = _mm512_mul_pd(_mm512_div_pd(_mm512_cvtepi32_pd(changes), high), _mm512_set1_pd(100.0));
  return _mm512_cvttpd_epi32(scaled);
}

ZAB_AVX512 uint8_t WalkTerms8(const uint8_t* at, uint64_t count, uint64_t stride, uint32_t high, uint32_t low,
                              const uint8_t* table, uint32_t& prev) {
  const __m512i highs = _mm512_set1_epi8(static_cast<char>(high));
  const __m512i lows = _mm512_set1_epi8(static_cast<char>(low));
  const __m512i table0 = _mm512_loadu_si512(table), table1 = _mm512_loadu_si512(table + 64);
  const __m512i table2 = _mm512_loadu_si512(table + 128), table3 = _mm512_loadu_si512(table + 192);
  const __m512i evenBytes = _mm512_load_si512(kByteLanes.even);
  const __m512i laneBefore = _mm512_load_si512(kByteLanes.before);
  __m512i last = _mm512_set1_epi8(static_cast<char>(prev));
  __m512i terms = _mm512_setzero_si512();
  uint64_t extremes = 0;
  for (uint64_t k = 0; k < count; k += 64) {
    const uint64_t n = count - k < 64 ? count - k : 64;
    const __mmask64 valid = LowLanes(n);
    const __m512i values = LoadValues8(at + k * stride, n, stride, evenBytes);
    const __mmask64 extreme = (_mm512_cmpeq_epi8_mask(values, highs) | _mm512_cmpeq_epi8_mask(values, lows)) & valid;
    const __mmask64 kept = valid & ~extreme;
    extremes += static_cast<uint64_t>(__builtin_popcountll(extreme));
    if (kept == 0) continue;
    const uint64_t keptCount = static_cast<uint64_t>(__builtin_popcountll(kept));
    const __m512i others = extreme == 0 ? values : _mm512_maskz_compress_epi8(kept, values);
    const __m512i before = _mm512_mask_permutexvar_epi8(last, ~__mmask64{1}, laneBefore, others);
    const __m512i change = _mm512_sub_epi8(_mm512_max_epu8(others, before), _mm512_min_epu8(others, before));
    const __m512i lower = _mm512_permutex2var_epi8(table0, change, table1);
    const __m512i upper = _mm512_permutex2var_epi8(table2, change, table3);
    const __m512i looked = _mm512_mask_blend_epi8(_mm512_movepi8_mask(change), lower, upper);
    terms = _mm512_xor_si512(terms, _mm512_maskz_mov_epi8(LowLanes(keptCount), looked));
    last = _mm512_permutexvar_epi8(_mm512_set1_epi8(static_cast<char>(keptCount - 1)), others);
  }
  prev = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(last))) & 0xFF;
  return static_cast<uint8_t>(XorOfBytes(terms) ^ (extremes % 2 != 0 ? 0x24 : 0));
}

ZAB_AVX512 uint8_t WalkTerms16(const uint8_t* at, uint64_t count, uint64_t stride, uint32_t high, uint32_t low,
                               uint32_t& prev) {
  const __m512i highs = _mm512_set1_epi16(static_cast<short>(high));
  const __m512i lows = _mm512_set1_epi16(static_cast<short>(low));
  const __m512d highValue = _mm512_set1_pd(static_cast<double>(high));
  const __m512i evenWords = _mm512_load_si512(kWordLanes.even);
  const __m512i laneBefore = _mm512_load_si512(kWordLanes.before);
  __m512i last = _mm512_set1_epi16(static_cast<short>(prev));
  __m512i terms = _mm512_setzero_si512();
  uint64_t extremes = 0;
  for (uint64_t k = 0; k < count; k += 32) {
    const uint64_t n = count - k < 32 ? count - k : 32;
    const __mmask32 valid = static_cast<__mmask32>(LowLanes(n));
    const __m512i values = LoadValues16(at + k * stride, n, stride, evenWords);
    const __mmask32 extreme = (_mm512_cmpeq_epi16_mask(values, highs) | _mm512_cmpeq_epi16_mask(values, lows)) & valid;
    const __mmask32 kept = valid & ~extreme;
    extremes += static_cast<uint64_t>(__builtin_popcount(extreme));
    if (kept == 0) continue;
    const uint32_t keptCount = static_cast<uint32_t>(__builtin_popcount(kept));
    const __m512i others = extreme == 0 ? values : _mm512_maskz_compress_epi16(kept, values);
    const __m512i before = _mm512_mask_permutexvar_epi16(last, ~__mmask32{1}, laneBefore, others);
    last = _mm512_permutexvar_epi16(_mm512_set1_epi16(static_cast<short>(keptCount - 1)), others);
    // A change measured against a peak of 0 has no size: its byte is 0.
    if (high == 0) continue;
    const __m512i change = _mm512_sub_epi16(_mm512_max_epu16(others, before), _mm512_min_epu16(others, before));
    const __m512i lowChanges = _mm512_cvtepu16_epi32(_mm512_castsi512_si256(change));
    const __m512i highChanges = _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(change, 1));
    const __m512i lowBytes = _mm512_inserti64x4(
        _mm512_castsi256_si512(ChangeBytes(_mm512_castsi512_si256(lowChanges), highValue)),
        ChangeBytes(_mm512_extracti64x4_epi64(lowChanges, 1), highValue), 1);
    const __m512i highBytes = _mm512_inserti64x4(
        _mm512_castsi256_si512(ChangeBytes(_mm512_castsi512_si256(highChanges), highValue)),
        ChangeBytes(_mm512_extracti64x4_epi64(highChanges, 1), highValue), 1);
    const uint64_t keptLanes = LowLanes(keptCount);
    terms = _mm512_xor_si512(terms, _mm512_maskz_mov_epi32(static_cast<__mmask16>(keptLanes), lowBytes));
    terms = _mm512_xor_si512(terms, _mm512_maskz_mov_epi32(static_cast<__mmask16>(keptLanes >> 16), highBytes));
  }
  prev = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(last))) & 0xFFFF;
  // Only the low byte of each dword counts.
  const __m512i lowOfEach = _mm512_and_si512(terms, _mm512_set1_epi32(0xFF));
  return static_cast<uint8_t>(XorOfBytes(lowOfEach) ^ (extremes % 2 != 0 ? 0x24 : 0));
}

// The larger (or smaller) lanes of two vectors of one lane type.
template <bool Largest, bool Words>
ZAB_AVX512 __m512i Fold(__m512i x, __m512i y) {
  if constexpr (Words) return Largest ? _mm512_max_epu16(x, y) : _mm512_min_epu16(x, y);
  return Largest ? _mm512_max_epu8(x, y) : _mm512_min_epu8(x, y);
}

// The largest (or smallest) of `count` values of one lane type.
template <bool Largest, bool Words>
ZAB_AVX512 uint32_t Extreme(const uint8_t* at, size_t count) {
  constexpr size_t kLanes = Words ? 32 : 64;
  constexpr size_t kWidth = Words ? 2 : 1;
  __m512i found = Largest ? _mm512_setzero_si512() : _mm512_set1_epi8(-1);
  size_t k = 0;
  for (; count - k >= kLanes; k += kLanes) found = Fold<Largest, Words>(found, _mm512_loadu_si512(at + k * kWidth));
  if (k < count) {
    // Lanes past the end load as the neutral value of the fold.
    const uint64_t rest = LowLanes(count - k);
    const __m512i neutral = Largest ? _mm512_setzero_si512() : _mm512_set1_epi8(-1);
    const __m512i last = Words ? _mm512_mask_loadu_epi16(neutral, static_cast<__mmask32>(rest), at + k * kWidth)
                               : _mm512_mask_loadu_epi8(neutral, rest, at + k * kWidth);
    found = Fold<Largest, Words>(found, last);
  }
  alignas(64) uint8_t lanes[64];
  _mm512_store_si512(lanes, found);
  uint32_t result = Largest ? 0 : (Words ? 0xFFFF : 0xFF);
  for (size_t j = 0; j < kLanes; ++j) {
    const uint32_t value = Words ? static_cast<uint32_t>(lanes[2 * j] | (lanes[2 * j + 1] << 8)) : lanes[j];
    result = Largest ? (value > result ? value : result) : (value < result ? value : result);
  }
  return result;
}

// The last place of a value among `count` lanes of one type, searched from
// the end a vector at a time.
template <bool Words>
ZAB_AVX512 size_t LastPlaceOf(const uint8_t* at, size_t count, uint32_t value) {
  constexpr size_t kLanes = Words ? 32 : 64;
  constexpr size_t kWidth = Words ? 2 : 1;
  const __m512i wanted = Words ? _mm512_set1_epi16(static_cast<short>(value)) : _mm512_set1_epi8(static_cast<char>(value));
  size_t end = count;
  while (end > 0) {
    const size_t start = end > kLanes ? end - kLanes : 0;
    const uint64_t lanes = LowLanes(end - start);
    const uint8_t* from = at + start * kWidth;
    const uint64_t equal =
        Words ? _mm512_mask_cmpeq_epi16_mask(static_cast<__mmask32>(lanes), _mm512_maskz_loadu_epi16(static_cast<__mmask32>(lanes), from), wanted)
              : _mm512_mask_cmpeq_epi8_mask(lanes, _mm512_maskz_loadu_epi8(lanes, from), wanted);
    if (equal != 0) return start + 63 - static_cast<size_t>(__builtin_clzll(equal));
    end = start;
  }
  return count;
}

}  // namespace

size_t LastPlace8(const uint8_t* at, size_t count, uint32_t value) { return LastPlaceOf<false>(at, count, value); }
size_t LastPlace16(const uint8_t* at, size_t count, uint32_t value) { return LastPlaceOf<true>(at, count, value); }

uint32_t Largest8(const uint8_t* at, size_t count) { return Extreme<true, false>(at, count); }
uint32_t Largest16(const uint8_t* at, size_t count) { return Extreme<true, true>(at, count); }
uint32_t Smallest8(const uint8_t* at, size_t count) { return Extreme<false, false>(at, count); }
uint32_t Smallest16(const uint8_t* at, size_t count) { return Extreme<false, true>(at, count); }

bool Usable() {
  static const bool usable = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
                             __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2");
  return usable;
}

uint8_t Terms8(const uint8_t* at, uint64_t count, uint64_t stride, uint32_t high, uint32_t low, const uint8_t* table,
               uint32_t& prev) {
  return WalkTerms8(at, count, stride, high, low, table, prev);
}

uint8_t Terms16(const uint8_t* at, uint64_t count, uint64_t stride, uint32_t high, uint32_t low, uint32_t& prev) {
  return WalkTerms16(at, count, stride, high, low, prev);
}

#else

bool Usable() { return false; }
uint32_t Largest8(const uint8_t*, size_t) { return 0; }
uint32_t Largest16(const uint8_t*, size_t) { return 0; }
uint32_t Smallest8(const uint8_t*, size_t) { return 0xFF; }
uint32_t Smallest16(const uint8_t*, size_t) { return 0xFFFF; }
size_t LastPlace8(const uint8_t*, size_t count, uint32_t) { return count; }
size_t LastPlace16(const uint8_t*, size_t count, uint32_t) { return count; }
uint8_t Terms8(const uint8_t*, uint64_t, uint64_t, uint32_t, uint32_t, const uint8_t*, uint32_t&) { return 0; }
uint8_t Terms16(const uint8_t*, uint64_t, uint64_t, uint32_t, uint32_t, uint32_t&) { return 0; }

#endif

}  // namespace zab::wide

#if defined(ZAB_WIDE_WALK) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
