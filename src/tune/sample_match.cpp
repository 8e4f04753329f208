// Sample transforms, matching and signatures.
#include "tune/sample_match.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pack/sample_pack.h"
#include "stream/byte_reader.h"
#include "tune/contour_walk_wide.h"
#include "tune/pack_index.h"

namespace zab {
namespace {

// Bytes per sample value: bits 8 is one byte, anything else a 16-bit value.
uint32_t ValueWidth(uint16_t bits) { return bits == 8 ? 1 : 2; }

// The largest of `count` values of Width bytes: one pass of fixed-width
// compares, which the compiler turns into vector instructions (AVX-512 ones
// where `wide`).
template <uint32_t Width>
uint32_t PeakOfValues(const uint8_t* bytes, size_t count, bool wide = wide::Usable()) {
  if (wide) return Width == 1 ? wide::Largest8(bytes, count) : wide::Largest16(bytes, count);
  if constexpr (Width == 1) {
    uint8_t top = 0;
    for (size_t k = 0; k < count; ++k) top = std::max(top, bytes[k]);
    return top;
  } else {
    uint16_t top = 0;
    for (size_t k = 0; k < count; ++k)
      top = std::max(top, static_cast<uint16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8)));
    return top;
  }
}

// Sample values as unsigned integers of their width, little-endian. Every
// access is inside the span: callers count values with ValueCount.
struct Values {
  std::span<const uint8_t> bytes;
  uint32_t width;

  Values(std::span<const uint8_t> data, uint16_t bits) : bytes(data), width(ValueWidth(bits)) {}
  uint32_t count() const { return static_cast<uint32_t>(bytes.size() / width); }
  // The value at `place`, counted in values from the start of the bytes.
  uint32_t operator[](size_t place) const {
    const uint8_t* at = bytes.data() + place * width;
    return width == 1 ? at[0] : static_cast<uint32_t>(at[0] | (at[1] << 8));
  }
  uint32_t Peak(bool wide = wide::Usable()) const {
    return width == 1 ? PeakOfValues<1>(bytes.data(), count(), wide) : PeakOfValues<2>(bytes.data(), count(), wide);
  }
};

void StoreValue(uint8_t* at, uint32_t width, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  if (width == 2) at[1] = static_cast<uint8_t>(value >> 8);
}

// value × factor, truncated toward zero; the caller keeps the low bits.
uint32_t Scale(uint32_t value, double factor) { return static_cast<uint32_t>(static_cast<int64_t>(value * factor)); }

// Writes `count` values of `from`, taken forward from value `first` or
// backward from it, scaled, into `out` from byte `at` on.
void CopyValues(const Values& from, uint32_t first, uint32_t count, bool backward, double factor, uint32_t outWidth,
                std::vector<uint8_t>& out, size_t at) {
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t value = from[backward ? first - k : first + k];
    StoreValue(out.data() + at + size_t{k} * outWidth, outWidth, Scale(value, factor));
  }
}

// True when every value of the sample equals quotient × the paired value of
// the entry, which is read forward from its first value or backward from its
// last.
bool ScaledEqual(const Values& sample, const Values& entry, uint32_t quotient, bool backward) {
  const uint32_t count = sample.count();
  if (count > entry.count()) return false;
  // The same values in the same order are the same bytes.
  if (quotient == 1 && !backward && sample.width == entry.width)
    return std::memcmp(sample.bytes.data(), entry.bytes.data(), size_t{count} * sample.width) == 0;
  const uint32_t last = entry.count() - 1;
  auto equal = [&](auto width) {
    constexpr uint32_t Width = decltype(width)::value;
    const uint8_t* sampleBytes = sample.bytes.data();
    const uint8_t* entryBytes = entry.bytes.data();
    for (uint32_t k = 0; k < count; ++k) {
      const size_t at = size_t{backward ? last - k : k} * Width;
      const uint32_t entryValue =
          Width == 1 ? entryBytes[at] : static_cast<uint32_t>(entryBytes[at] | (entryBytes[at + 1] << 8));
      const uint32_t sampleValue =
          Width == 1 ? sampleBytes[k]
                     : static_cast<uint32_t>(sampleBytes[size_t{k} * 2] | (sampleBytes[size_t{k} * 2 + 1] << 8));
      if (uint64_t{entryValue} * quotient != sampleValue) return false;
    }
    return true;
  };
  if (sample.width != entry.width) {
    for (uint32_t k = 0; k < count; ++k)
      if (uint64_t{entry[backward ? last - k : k]} * quotient != sample[k]) return false;
    return true;
  }
  return sample.width == 1 ? equal(std::integral_constant<uint32_t, 1>{})
                           : equal(std::integral_constant<uint32_t, 2>{});
}

// The volume that rebuilds the sample's peak from the entry's:
// trunc(samplePeak / entryPeak × 100).
uint8_t VolumeOf(uint32_t samplePeak, uint32_t entryPeak) {
  const double volume = std::trunc(static_cast<double>(samplePeak) / entryPeak * 100.0);
  return static_cast<uint8_t>(std::min(volume, 255.0));
}

// The integer quotient of two peaks, or none when no volume can rebuild the
// sample exactly. An entry whose peak is 0 holds silence: it serves a sample
// of silence at volume 100 and nothing else. From a quotient of 3 on, the
// volume would have to exceed 255, so the rebuilt sample would be wrong.
std::optional<uint32_t> PeakQuotient(uint32_t samplePeak, uint32_t entryPeak) {
  if (entryPeak == 0) return samplePeak == 0 ? std::optional<uint32_t>(1) : std::nullopt;
  const uint32_t quotient = samplePeak / entryPeak;
  if (quotient > kMaxMatchQuotient) return std::nullopt;
  return quotient;
}

PackMatch Matched(uint32_t index, SampleTransform transform, uint32_t parameter, uint8_t volume) {
  return PackMatch{true, index, transform, parameter, volume, std::nullopt};
}

std::optional<PackMatch> MatchMono(std::span<const uint8_t> sample, uint16_t bits, const PackSample& entry,
                                   std::span<const uint8_t> entryData, uint32_t entryIndex, uint32_t entryPeak,
                                   uint32_t samplePeak) {
  const Values entryValues(entryData, entry.bits);
  const uint32_t sampleLength = static_cast<uint32_t>(sample.size());
  const uint32_t entryLength = static_cast<uint32_t>(entryData.size());

  if (sampleLength > entryLength) {
    // The sample's end is the entry scaled; its head becomes an entry of its own.
    const Values tail(sample.subspan(sampleLength - entryLength), bits);
    const uint32_t tailPeak = tail.Peak();
    const std::optional<uint32_t> quotient = PeakQuotient(tailPeak, entryPeak);
    if (!quotient || !ScaledEqual(tail, entryValues, *quotient, false)) return std::nullopt;
    const uint8_t volume = entryPeak == 0 ? 100 : VolumeOf(tailPeak, entryPeak);
    return Matched(entryIndex, SampleTransform::Joined, entryIndex, volume);
  }
  const Values sampleValues(sample, bits);
  const std::optional<uint32_t> quotient = PeakQuotient(samplePeak, entryPeak);
  if (!quotient) return std::nullopt;
  const uint8_t volume = entryPeak == 0 ? 100 : VolumeOf(samplePeak, entryPeak);
  const bool whole = sampleLength == entryLength;
  if (ScaledEqual(sampleValues, entryValues, *quotient, false))
    return whole ? Matched(entryIndex, SampleTransform::Whole, 0, volume)
                 : Matched(entryIndex, SampleTransform::Prefix, sampleLength, volume);
  if (ScaledEqual(sampleValues, entryValues, *quotient, true))
    return whole ? Matched(entryIndex, SampleTransform::Reversed, 0, volume)
                 : Matched(entryIndex, SampleTransform::ReversedSuffix, sampleLength, volume);
  return std::nullopt;
}

}  // namespace

int32_t ConvertPackSample(const SamplePack& pack, uint32_t index, SampleTransform transform, uint32_t parameter,
                          uint8_t volume, SampleBuffer& result) {
  result = SampleBuffer{};
  if (index >= pack.count()) return 1;
  const PackSample& entry = pack.entry(index);
  const EntryBytes held = pack.Data(index);
  const std::span<const uint8_t> data = held.bytes();
  result.channels = entry.channels;
  result.bits = entry.bits;
  result.kind = entry.kind;
  result.fileSize = entry.fileSize;
  result.rate = entry.rate;
  if (transform == SampleTransform::Whole && volume == 100) {
    result.data.assign(data.begin(), data.end());
    return 0;
  }

  const double factor = volume / 100.0;
  const Values values(data, entry.bits);
  const uint32_t width = values.width;
  const uint32_t last = values.count() == 0 ? 0 : values.count() - 1;
  switch (transform) {
    case SampleTransform::Whole:
      result.data.assign(entry.length(), 0);
      CopyValues(values, 0, values.count(), false, factor, width, result.data, 0);
      return 0;
    case SampleTransform::Reversed:
      result.data.assign(entry.length(), 0);
      CopyValues(values, last, values.count(), true, factor, width, result.data, 0);
      return 0;
    case SampleTransform::Prefix:
      // A stretch longer than the entry cannot be rebuilt from it.
      if (parameter > entry.length()) return 1;
      result.data.assign(parameter, 0);
      CopyValues(values, 0, parameter / width, false, factor, width, result.data, 0);
      return 0;
    case SampleTransform::ReversedSuffix:
      if (parameter > entry.length()) return 1;
      result.data.assign(parameter, 0);
      CopyValues(values, last, std::min(parameter / width, values.count()), true, factor, width, result.data, 0);
      return 0;
    case SampleTransform::Joined: {
      if (parameter >= pack.count()) return 1;
      const PackSample& tail = pack.entry(parameter);
      if (tail.length() == 0) return 1;
      const EntryBytes tailData = pack.Data(parameter);
      // The head is the module's own bytes, put back unscaled.
      result.data.assign(data.begin(), data.end());
      result.data.resize(size_t{entry.length()} + tail.length(), 0);
      const Values second(tailData.bytes(), tail.bits);
      const uint32_t fit = std::min(second.count(), tail.length() / width);
      CopyValues(second, 0, fit, false, factor, width, result.data, entry.length());
      return 0;
    }
  }
  result = SampleBuffer{};
  return 1;
}

std::optional<uint64_t> ConvertedSampleLength(const SamplePack& pack, uint32_t index, SampleTransform transform,
                                              uint32_t parameter) {
  if (index >= pack.count()) return std::nullopt;
  const uint64_t length = pack.entry(index).length();
  switch (transform) {
    case SampleTransform::Whole:
    case SampleTransform::Reversed: return length;
    case SampleTransform::Prefix:
    case SampleTransform::ReversedSuffix:
      if (parameter > length) return std::nullopt;
      return parameter;
    case SampleTransform::Joined:
      if (parameter >= pack.count() || pack.entry(parameter).length() == 0) return std::nullopt;
      return length + pack.entry(parameter).length();
  }
  return std::nullopt;
}

namespace {

// The wide walk runs only where it is asked for and the processor has it.
bool Wide(WalkInstructions instructions) { return instructions == WalkInstructions::Widest && wide::Usable(); }

}  // namespace

uint32_t PeakValue(std::span<const uint8_t> data, uint16_t bits, WalkInstructions instructions) {
  return Values(data, bits).Peak(Wide(instructions));
}

KnownPeak PeakAndLastPlace(std::span<const uint8_t> data, uint16_t bits, WalkInstructions instructions) {
  const Values values(data, bits);
  KnownPeak peak;
  const bool wide = Wide(instructions);
  if (values.count() == 0) return peak;
  peak.value = values.Peak(wide);
  if (wide) {
    const size_t last = values.width == 1 ? wide::LastPlace8(data.data(), values.count(), peak.value)
                                          : wide::LastPlace16(data.data(), values.count(), peak.value);
    peak.last = static_cast<uint32_t>(last);
    return peak;
  }
  peak.last = values.count() - 1;
  while (values[peak.last] != peak.value) --peak.last;
  return peak;
}

std::optional<PackMatch> MatchPackSample(std::span<const uint8_t> sample, uint16_t channels, uint16_t bits,
                                         const PackSample& entry, uint32_t entryIndex) {
  return MatchPackSampleKnownPeaks(sample, channels, bits, entry, entry.data, entryIndex,
                                   PeakValue(entry.data, entry.bits), PeakValue(sample, bits));
}

std::optional<PackMatch> MatchPackSampleKnownPeaks(std::span<const uint8_t> sample, uint16_t channels,
                                                   uint16_t bits, const PackSample& entry,
                                                   std::span<const uint8_t> entryData, uint32_t entryIndex,
                                                   uint32_t entryPeak, uint32_t samplePeak) {
  if (sample.empty() || entryData.empty()) return std::nullopt;
  if (channels != entry.channels) return std::nullopt;
  // Samples of different value widths would be paired at different byte
  // rates; they never match.
  if (ValueWidth(bits) != ValueWidth(entry.bits)) return std::nullopt;
  if (channels == 2) {
    if (!std::equal(sample.begin(), sample.end(), entryData.begin(), entryData.end())) return std::nullopt;
    return Matched(entryIndex, SampleTransform::Whole, 0, 100);
  }
  // A trailing half value would be neither compared nor rebuilt.
  const uint32_t width = ValueWidth(bits);
  if (sample.size() % width != 0 || entryData.size() % width != 0) return std::nullopt;
  return MatchMono(sample, bits, entry, entryData, entryIndex, entryPeak, samplePeak);
}

PackMatch FindInPack(const SamplePack& pack, std::span<const uint8_t> sample, uint16_t channels, uint16_t bits) {
  if (sample.size() <= kMinMatchLength) return {};
  // The first match in index order, found through the pack's index.
  return PackIndex::Of(pack).Find(pack, sample, channels, bits);
}

namespace {

// The low byte of trunc(|v - prev| / high × 100) as the walk computes it in
// double precision, without a division per value. When 100 × change is not a
// multiple of high, the exact quotient lies at least 1 / high from the next
// integer, far more than the double computation can be off, so the integer
// quotient is the same; when it is a multiple, the double result may fall
// just below it and is computed as the walk always did.
class ChangeScale {
 public:
  // Changes are at most 65535, so 100 × change stays below 2^23; with a
  // reciprocal of 2^40 / high rounded up, the product's error stays below
  // 2^-17, less than the 1 / high that separates the quotient from the next
  // integer, so the shifted product is the exact integer quotient.
  explicit ChangeScale(uint32_t high)
      : high_(high), reciprocal_(high == 0 ? 0 : ((uint64_t{1} << kShift) + high - 1) / high) {}
  uint8_t operator()(uint32_t change) const {
    // A change measured against a peak of 0 has no size; like an x86
    // conversion of an out-of-range value its low byte is 0.
    // No change (flat stretches, silence) is exactly 0 either way.
    if (high_ == 0 || change == 0) return 0;
    const uint64_t scaled = uint64_t{change} * 100;
    const uint64_t quotient = (scaled * reciprocal_) >> kShift;
    if (quotient * high_ == scaled) {
      const double exact = std::trunc(static_cast<double>(change) / high_ * 100.0);
      return static_cast<uint8_t>(static_cast<int64_t>(exact));
    }
    return static_cast<uint8_t>(quotient);
  }

 private:
  static constexpr unsigned kShift = 40;
  uint32_t high_;
  uint64_t reciprocal_;
};

// The smallest of `count` values of Width bytes (the top value for none).
template <uint32_t Width>
uint32_t LowOfValues(const uint8_t* bytes, size_t count, bool wide) {
  if (wide) return Width == 1 ? wide::Smallest8(bytes, count) : wide::Smallest16(bytes, count);
  if constexpr (Width == 1) {
    uint8_t bottom = 0xFF;
    for (size_t k = 0; k < count; ++k) bottom = std::min(bottom, bytes[k]);
    return bottom;
  } else {
    uint16_t bottom = 0xFFFF;
    for (size_t k = 0; k < count; ++k)
      bottom = std::min(bottom, static_cast<uint16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8)));
    return bottom;
  }
}

// The bytes of the 16-bit changes one walk has met, kept by the thread
// from walk to walk: an entry counts only when it carries the mark of the
// current walk, so a new walk starts without clearing them.
class ChangeMemo {
 public:
  static ChangeMemo& ForThisThread() {
    thread_local std::unique_ptr<ChangeMemo> memo;
    if (!memo) memo = std::make_unique<ChangeMemo>();
    return *memo;
  }
  void Start() {
    if (++mark_ == kMarks) {
      std::fill(entries_.begin(), entries_.end(), 0);
      mark_ = 1;
    }
  }
  uint8_t Get(uint32_t change, const ChangeScale& scale) {
    uint32_t& entry = entries_[change & 0xFFFF];
    if (entry >> 8 != mark_) entry = (mark_ << 8) | scale(change);
    return static_cast<uint8_t>(entry);
  }

 private:
  static constexpr uint32_t kMarks = 1u << 24;
  std::vector<uint32_t> entries_ = std::vector<uint32_t>(65536, 0);
  uint32_t mark_ = 0;
};
// Walks at least this long use the memo.
constexpr uint64_t kMemoWalk = 8192;

template <uint32_t Width>
uint32_t ValueAtByte(const uint8_t* data, uint64_t byte) {
  if constexpr (Width == 1) return data[byte];
  return static_cast<uint32_t>(data[byte] | (data[byte + 1] << 8));
}

// The walk's steps over the values of one slot. Each value adds (by XOR)
// 0x24 when it is one of the extremes, and otherwise its change from the
// last value before it that was not; the XOR of a slot does not depend on
// the order of its terms. Values go in blocks of kBlock: the compares, the
// last-value-that-was-not-an-extreme of every place and the changes are
// worked out for the whole block in vector instructions, and only the
// look-ups of the changes stay one by one.
template <uint32_t Width>
struct SlotWalk {
  using Value = std::conditional_t<Width == 1, uint8_t, uint16_t>;
  static constexpr uint64_t kBlock = 16;

  const uint8_t* bytes;
  uint32_t high;
  uint32_t low;
  uint32_t prev;  // the last value that was not an extreme

  // The XOR of the terms of `count` values from `byte` on, `stride` apart.
  template <typename Change>
  uint8_t Walk(uint64_t byte, uint64_t count, uint64_t stride, const Change& change) {
    uint8_t terms = 0;
    uint64_t k = 0;
#if defined(__SSE2__)
    for (; count - k >= kBlock; k += kBlock) {
      Value changes[kBlock];
      const uint32_t extremes = BlockChanges(byte + k * stride, stride, changes);
      if (extremes == 0) {
        uint8_t even = 0, odd = 0;
        for (uint64_t j = 0; j < kBlock; j += 2) {
          even ^= change(changes[j]);
          odd ^= change(changes[j + 1]);
        }
        terms ^= even ^ odd;
      } else if (extremes == (1u << kBlock) - 1) {
        if (std::popcount(extremes) % 2 != 0) terms ^= 0x24;
      } else {
        for (uint32_t j = 0; j < kBlock; ++j) terms ^= (extremes >> j) & 1 ? uint8_t{0x24} : change(changes[j]);
      }
    }
#endif
    for (; k < count; ++k) {
      const uint32_t value = ValueAtByte<Width>(bytes, byte + k * stride);
      const bool extreme = value == high || value == low;
      terms ^= extreme ? uint8_t{0x24} : change(value > prev ? value - prev : prev - value);
      prev = extreme ? prev : value;
    }
    return terms;
  }

#if defined(__SSE2__)
 private:
  static constexpr int kLanes = 16 / Width;  // values in one vector

  // The vector shifted up by N values, the lowest N taken from `fill`.
  template <int N>
  static __m128i ShiftIn(__m128i x, __m128i fill) {
    const __m128i low = _mm_srli_si128(_mm_set1_epi8(-1), 16 - N * Width);  // the lowest N values' bytes
    return _mm_or_si128(_mm_slli_si128(x, N * Width), _mm_and_si128(fill, low));
  }
  // Where `have` is set, `x`; elsewhere `y`.
  static __m128i Select(__m128i have, __m128i x, __m128i y) {
    return _mm_or_si128(_mm_and_si128(have, x), _mm_andnot_si128(have, y));
  }
  // Each place's last value at or before it that is not an extreme (`have`
  // marks those), or `prev` where there is none in the vector: the values
  // are carried up 1, 2, 4 (and 8) places in turn.
  template <int N>
  static void FillForward(__m128i& filled, __m128i& have, __m128i prev) {
    if constexpr (N < kLanes) {
      const __m128i carried = ShiftIn<N>(filled, prev);
      const __m128i carriedHave = ShiftIn<N>(have, _mm_set1_epi8(-1));
      filled = Select(have, filled, carried);
      have = _mm_or_si128(have, carriedHave);
      FillForward<2 * N>(filled, have, prev);
    }
  }

  // The changes of the kBlock values `stride` apart from `byte` on, and a
  // bit per value that is an extreme (whose change means nothing); `prev`
  // becomes the block's last value that was not an extreme. Values of the
  // first channel of a stereo sample are gathered first.
  uint32_t BlockChanges(uint64_t byte, uint64_t stride, Value* changes) {
    Value gathered[kBlock];
    const uint8_t* at = bytes + byte;
    if (stride != Width || std::endian::native != std::endian::little) {
      for (uint64_t j = 0; j < kBlock; ++j) gathered[j] = static_cast<Value>(ValueAtByte<Width>(bytes, byte + j * stride));
      at = reinterpret_cast<const uint8_t*>(gathered);
    }
    const __m128i h = Width == 1 ? _mm_set1_epi8(static_cast<char>(high)) : _mm_set1_epi16(static_cast<short>(high));
    const __m128i l = Width == 1 ? _mm_set1_epi8(static_cast<char>(low)) : _mm_set1_epi16(static_cast<short>(low));
    uint32_t extremes = 0;
    for (uint64_t part = 0; part < kBlock / kLanes; ++part) {
      const __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + part * 16));
      const __m128i last = Width == 1 ? _mm_set1_epi8(static_cast<char>(prev)) : _mm_set1_epi16(static_cast<short>(prev));
      const __m128i extreme = Width == 1 ? _mm_or_si128(_mm_cmpeq_epi8(now, h), _mm_cmpeq_epi8(now, l))
                                     : _mm_or_si128(_mm_cmpeq_epi16(now, h), _mm_cmpeq_epi16(now, l));
      __m128i filled = now;
      __m128i have = _mm_andnot_si128(extreme, _mm_set1_epi8(-1));
      FillForward<1>(filled, have, last);
      // The steps reach back kLanes - 1 places; the top place of a vector
      // of extremes alone reaches the value before the vector only here.
      filled = Select(have, filled, last);
      const __m128i before = ShiftIn<1>(filled, last);
      const __m128i diff = Width == 1 ? _mm_or_si128(_mm_subs_epu8(now, before), _mm_subs_epu8(before, now))
                                  : _mm_or_si128(_mm_subs_epu16(now, before), _mm_subs_epu16(before, now));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(changes + part * kLanes), diff);
      const uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(extreme));
      if constexpr (Width == 1) {
        extremes |= bits << (part * kLanes);
      } else {
        // One bit per value, from the two of each 16-bit value.
        uint32_t perValue = 0;
        for (int j = 0; j < kLanes; ++j) perValue |= ((bits >> (2 * j)) & 1u) << j;
        extremes |= perValue << (part * kLanes);
      }
      prev = Width == 1 ? static_cast<uint32_t>(_mm_extract_epi16(filled, 7)) >> 8
                    : static_cast<uint32_t>(_mm_extract_epi16(filled, 7));
    }
    return extremes;
  }
#endif
};

// The contour walk over the last frames, first channel only; see
// ComputeSignature.
template <uint32_t Width>
std::array<uint8_t, kSignatureBytes> ContourSignature(std::span<const uint8_t> data, uint16_t channels,
                                                      uint32_t frames, const KnownPeak* known, bool wide) {
  uint64_t walkFrames = frames / 2;
  if (walkFrames < 32) walkFrames = frames;
  const uint64_t slotValues = walkFrames / kSignatureBytes - 1;
  const uint64_t stride = channels == 2 ? uint64_t{Width} * 2 : Width;
  const uint32_t top = Width == 2 ? 0xFFFF : 0xFF;
  const uint64_t valueCount = data.size() / Width;

  // Peaks over value numbers frames - walkFrames, frames - walkFrames + channels, ... counted
  // in values from the start, which for stereo are not the walk's positions.
  // The scan stops at the end of the data.
  uint32_t high = 0;
  uint32_t low = top;
  const uint64_t step = channels == 0 ? 1 : channels;
  const uint64_t first = frames - walkFrames;
  if (step == 1) {
    const uint64_t end = std::min<uint64_t>(frames, valueCount);
    // A mono sample's peak that matching found lies in the scanned range
    // whenever its last place does.
    const bool peakKnown = known != nullptr && first <= known->last && known->last < end;
    // One plain loop for each extreme, which the compiler turns into
    // vector instructions.
    const uint8_t* from = data.data() + first * Width;
    const size_t span = end > first ? static_cast<size_t>(end - first) : 0;
    high = peakKnown ? known->value : PeakOfValues<Width>(from, span, wide);
    low = std::min(low, LowOfValues<Width>(from, span, wide));
  } else {
    for (uint64_t k = first; k < frames && k < valueCount; k += step) {
      const uint32_t value = ValueAtByte<Width>(data.data(), k * Width);
      high = std::max(high, value);
      low = std::min(low, value);
    }
  }

  // The walk closes its slots one after the other and zeroes the one open
  // when it stops, which may be the byte after the 30. The first value
  // closes slot 0 alone; each later slot takes perSlot values.
  std::array<uint8_t, kSignatureBytes + 1> work{};
  const ChangeScale scale(high);
  // 8-bit changes take 256 values: when the walk is longer, a table of their
  // bytes answers each value with one load.
  std::array<uint8_t, 256> table{};
  const uint64_t walked = valueCount > first ? (valueCount - first) : 0;
  // The wide walk looks every 8-bit change up; the portable one only pays
  // for the table when the walk is longer.
  const bool useTable = Width == 1 && (wide || walked > 2 * table.size());
  if (useTable)
    for (uint32_t change = 0; change < table.size(); ++change) table[change] = scale(change);
  uint32_t prev = valueCount > 0 ? ValueAtByte<Width>(data.data(), 0) : 0;
  const uint64_t perSlot = slotValues == 0 ? 1 : slotValues;
  const uint8_t* bytes = data.data();
  const uint64_t size = data.size();
  uint64_t byte = first * stride;
  // 16-bit changes take 65,536 values, too many to work out ahead; a long
  // walk keeps the byte of each change it has met instead.
  ChangeMemo* memo = Width == 2 && !wide && walked > kMemoWalk ? &ChangeMemo::ForThisThread() : nullptr;
  if (memo != nullptr) memo->Start();
  auto changeByte = [&](uint32_t change) -> uint8_t {
    if constexpr (Width == 1) {
      return useTable ? table[change & 0xFF] : scale(change);
    } else {
      return memo != nullptr ? memo->Get(change, scale) : scale(change);
    }
  };
  SlotWalk<Width> walk{bytes, high, low, prev};
  auto slotTerms = [&](uint64_t at, uint64_t count) -> uint8_t {
    if (!wide) return walk.Walk(at, count, stride, changeByte);
    if constexpr (Width == 1) return wide::Terms8(bytes + at, count, stride, high, low, table.data(), walk.prev);
    return wide::Terms16(bytes + at, count, stride, high, low, walk.prev);
  };
  size_t slot = 0;
  for (; slot < kSignatureBytes; ++slot) {
    const uint64_t take = slot == 0 ? 1 : perSlot;
    // The values of this slot that the data holds.
    const uint64_t room = byte + Width <= size ? (size - Width - byte) / stride + 1 : 0;
    const uint64_t now = std::min(take, room);
    const uint8_t open = static_cast<uint8_t>(0xFF ^ slotTerms(byte, now));
    byte += now * stride;
    if (now < take) break;  // the data ended inside this slot, which stays open
    work[slot] = open;
  }
  work[slot] = 0;
  std::array<uint8_t, kSignatureBytes> signature{};
  std::copy_n(work.begin(), kSignatureBytes, signature.begin());
  return signature;
}

}  // namespace

std::array<uint8_t, kSignatureBytes> ComputeSignature(std::span<const uint8_t> data, uint16_t channels,
                                                      uint16_t bits, uint32_t frames, const KnownPeak* peak) {
  return ComputeSignatureUsing(WalkInstructions::Widest, data, channels, bits, frames, peak);
}

std::array<uint8_t, kSignatureBytes> ComputeSignatureUsing(WalkInstructions instructions,
                                                           std::span<const uint8_t> data, uint16_t channels,
                                                           uint16_t bits, uint32_t frames, const KnownPeak* peak) {
  if (frames <= kSignatureBytes || bits == 0) {
    std::array<uint8_t, kSignatureBytes> signature{};
    for (size_t k = 0; k < std::min(data.size(), kSignatureBytes); ++k) signature[k] = static_cast<uint8_t>(~data[k]);
    return signature;
  }
  // Matching reads values of other widths than 8 and 16 bits as 16-bit ones,
  // the signature as 8-bit ones, so only then are their peaks the same.
  const KnownPeak* known = bits == 8 || bits == 16 ? peak : nullptr;
  const bool wide = Wide(instructions);
  return bits == 16 ? ContourSignature<2>(data, channels, frames, known, wide)
                    : ContourSignature<1>(data, channels, frames, known, wide);
}

}  // namespace zab
