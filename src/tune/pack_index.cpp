// The pack index: entries filed by the keys a match would need, and the
// search that tests only what those keys hold.
#include "tune/pack_index.h"

#include <algorithm>
#include <cstring>

namespace zab {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

// Values next to a peak that go into its key. More values sort the entries
// finer; a handful already tells real samples apart. At most
// MinMatchValues(2), and even.
constexpr uint32_t kKeyValues = 16;
// Values before a last peak that go into its key.
constexpr uint32_t kBeforeValues = kKeyValues / 2;

// The filter that a sample's tail peaks are checked against before their
// keys are looked up: one bit per hash of an entry's last peak, its place
// from the end and the values after it; 128 KiB, so that it stays sparse
// for packs of a few hundred thousand entries.
constexpr uint32_t kFilterBitsLog2 = 20;

// Key kinds, so that equal numbers of different kinds give different keys.
constexpr uint64_t kKeyHead = 1;
constexpr uint64_t kKeyTail = 2;
constexpr uint64_t kKeyStereo = 3;
constexpr uint64_t kKeyContent = 4;

uint32_t WidthOf(uint16_t bits) { return bits == 8 ? 1 : 2; }

// The values of a sample as matching reads them: unsigned, W bytes wide.
template <uint32_t W>
struct ValueView {
  const uint8_t* bytes;
  uint32_t count;

  explicit ValueView(std::span<const uint8_t> data) : bytes(data.data()), count(static_cast<uint32_t>(data.size() / W)) {}
  uint32_t operator[](uint32_t k) const {
    const uint8_t* p = bytes + size_t{k} * W;
    if constexpr (W == 1) return p[0];
    return static_cast<uint32_t>(p[0] | (p[1] << 8));
  }
};

// Calls fn with the value width as a compile-time constant.
template <typename Fn>
auto WithWidth(uint32_t width, Fn fn) {
  return width == 1 ? fn(std::integral_constant<uint32_t, 1>{}) : fn(std::integral_constant<uint32_t, 2>{});
}

// A 64-bit digest of a run of numbers; equal runs give equal keys, and the
// few unequal runs that collide only add candidates to test.
class KeyHash {
 public:
  explicit KeyHash(uint64_t kind) : h_(kind * 0x9E3779B97F4A7C15ull) {}
  KeyHash& Add(uint64_t v) {
    h_ = (h_ ^ v) * 0x100000001B3ull;
    h_ ^= h_ >> 29;
    return *this;
  }
  uint64_t Done() const {
    uint64_t z = h_ + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  uint64_t h_;
};

uint32_t GroupKey(uint16_t channels, uint32_t width) { return (uint32_t{channels} << 8) | width; }

// The fewest values a sample that can match has: it is longer than
// kMinMatchLength bytes and holds whole values.
constexpr uint32_t MinMatchValues(uint32_t width) { return kMinMatchLength / width + 1; }

// The key of the first peak of a run of values that a forward or backward
// match compares value by value: its value, its place, and kKeyValues values
// around it, all among the first MinMatchValues values, which every sample
// that can match has. `at(k)` is value k of the run, `divisor` the peak
// quotient the sample is tried at: none when a value is not a multiple of it,
// as the sample's values must all be for the entry times f to equal them.
template <typename ValueAt>
std::optional<uint64_t> HeadKey(uint32_t group, uint32_t width, uint32_t peak, uint32_t place, uint32_t divisor,
                                ValueAt at) {
  if (peak % divisor != 0) return std::nullopt;
  const uint32_t from = std::min(std::max(place, kKeyValues / 2) - kKeyValues / 2, MinMatchValues(width) - kKeyValues);
  KeyHash key(kKeyHead);
  key.Add(group).Add(peak / divisor).Add(place);
  for (uint32_t j = 0; j < kKeyValues; ++j) {
    const uint32_t v = at(from + j);
    if (v % divisor != 0) return std::nullopt;
    key.Add(v / divisor);
  }
  return key.Done();
}

// The key of a last peak that a tail match compares: its value, its place
// counted from the end, up to kKeyValues values after it and up to
// kBeforeValues values before it (a sample tries every count its entries may
// have). `after(j)` reads away from the peak.
class TailKey {
 public:
  template <typename After>
  static std::optional<TailKey> Start(uint32_t group, uint32_t peak, uint32_t fromEnd, uint32_t divisor, After after) {
    if (peak % divisor != 0) return std::nullopt;
    TailKey key;
    key.hash_.Add(group).Add(peak / divisor).Add(fromEnd);
    for (uint32_t j = 0, n = std::min(fromEnd, kKeyValues); j < n; ++j) {
      const uint32_t v = after(j);
      if (v % divisor != 0) return std::nullopt;
      key.hash_.Add(v / divisor);
    }
    return key;
  }
  // Takes one more value before the peak; false when it is not a multiple.
  bool AddBefore(uint32_t v, uint32_t divisor) {
    if (v % divisor != 0) return false;
    hash_.Add(v / divisor);
    ++before_;
    return true;
  }
  uint64_t Done() const { return KeyHash(hash_).Add(before_).Done(); }
  // The key's place in the filter, from the peak and the values after it;
  // entries with fewer values before their peak than a key takes have
  // places of their own.
  uint32_t FilterBit(bool fewBefore) const {
    const uint64_t h = hash_.Done();
    return static_cast<uint32_t>((fewBefore ? h : h >> 32) & ((uint64_t{1} << kFilterBitsLog2) - 1));
  }

 private:
  KeyHash hash_{kKeyTail};
  uint32_t before_ = 0;
};

// A digest of the bytes after the given key's first numbers.
uint64_t BytesKey(KeyHash& key, std::span<const uint8_t> data) {
  key.Add(data.size());
  size_t k = 0;
  for (; k + 8 <= data.size(); k += 8) {
    uint64_t word;
    std::memcpy(&word, data.data() + k, 8);
    key.Add(word);
  }
  uint64_t rest = 0;
  std::memcpy(&rest, data.data() + k, data.size() - k);
  return key.Add(rest).Done();
}

uint64_t StereoKey(std::span<const uint8_t> data, uint32_t width) {
  KeyHash key(kKeyStereo);
  key.Add(width);
  return BytesKey(key, data);
}

uint64_t ContentKey(std::span<const uint8_t> data, uint16_t channels, uint16_t bits) {
  KeyHash key(kKeyContent);
  key.Add(channels).Add(bits);
  return BytesKey(key, data);
}

// An entry's or a sample's peak and the places of its first and last peak.
struct PeakFacts {
  uint32_t peak = 0;
  uint32_t first = 0;
  uint32_t last = 0;
};

// One pass for the largest value (which the compiler can vectorise), then
// searches from either end for its first and last place.
template <uint32_t W>
PeakFacts PeaksOf(const ValueView<W>& v) {
  PeakFacts facts;
  if (v.count == 0) return facts;
  uint32_t peak = 0;
  if constexpr (W == 1) {
    uint8_t top = 0;
    for (uint32_t k = 0; k < v.count; ++k) top = std::max(top, v.bytes[k]);
    peak = top;
  } else {
    uint16_t top = 0;
    for (uint32_t k = 0; k < v.count; ++k) top = std::max(top, static_cast<uint16_t>(v[k]));
    peak = top;
  }
  facts.peak = peak;
  while (v[facts.first] != peak) ++facts.first;
  facts.last = v.count - 1;
  while (v[facts.last] != peak) --facts.last;
  return facts;
}

}  // namespace

PackIndex::PackIndex() : tailFilter_(size_t{1} << (kFilterBitsLog2 - 6), 0) {}

PackIndex& PackIndex::Of(const SamplePack& pack) {
  auto* index = dynamic_cast<PackIndex*>(pack.derivedData());
  if (index == nullptr || index->covered() > pack.count()) {
    pack.SetDerivedData(std::make_unique<PackIndex>());
    index = static_cast<PackIndex*>(pack.derivedData());
  }
  index->CatchUp(pack);
  return *index;
}

void PackIndex::CatchUp(const SamplePack& pack) {
  for (uint32_t i = covered(); i < pack.count(); ++i) Add(pack.entry(i), i);
}

const PackIndex::Chain* PackIndex::ChainMap::Find(uint64_t key) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t at = key & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.chain.first == kNone) return nullptr;
    if (slot.key == key) return &slot.chain;
  }
}

uint32_t PackIndex::ChainMap::Append(uint64_t key, uint32_t index) {
  // At most half full, so that probes stay short.
  if (2 * (used_ + 1) > slots_.size()) Grow();
  const size_t mask = slots_.size() - 1;
  for (size_t at = key & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (slot.chain.first == kNone) {
      slot = Slot{key, Chain{index, index}};
      ++used_;
      return kNone;
    }
    if (slot.key == key) {
      const uint32_t previous = slot.chain.last;
      slot.chain.last = index;
      return previous;
    }
  }
}

void PackIndex::ChainMap::Grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
  const size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.chain.first == kNone) continue;
    size_t at = slot.key & mask;
    while (slots_[at].chain.first != kNone) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

void PackIndex::File(ChainMap& map, std::vector<uint32_t>& next, uint64_t key, uint32_t index) {
  const uint32_t previous = map.Append(key, index);
  if (previous != kNone) next[previous] = index;
}

void PackIndex::Add(const PackSample& entry, uint32_t index) {
  peaks_.push_back(0);
  nextFirst_.push_back(kNone);
  nextLast_.push_back(kNone);
  nextTail_.push_back(kNone);
  const uint32_t width = WidthOf(entry.bits);
  const uint32_t length = entry.length();
  // An entry without data, or a mono one with a trailing half value, never matches.
  if (length == 0 || (entry.channels != 2 && length % width != 0)) return;
  const uint32_t group = GroupKey(entry.channels, width);
  Group& members = groups_[group];
  members.members.push_back(index);
  if (entry.channels == 2) {
    File(stereoBytes_, nextFirst_, StereoKey(entry.data, width), index);
    return;
  }
  if (members.shortest.empty() || length < members.shortest.back().first) members.shortest.emplace_back(length, index);
  WithWidth(width, [&](auto w) {
    const ValueView<decltype(w)::value> p(entry.data);
    const PeakFacts facts = PeaksOf(p);
    peaks_[index] = facts.peak;
    // An entry of silence only serves samples of silence, which the groups find.
    if (facts.peak == 0) return 0;
    // Forward and backward matches compare at least the first values of the
    // entry or of the entry read backward.
    if (p.count >= MinMatchValues(width)) {
      auto forward = [&](uint32_t k) { return p[k]; };
      File(firstPeaks_, nextFirst_, *HeadKey(group, width, facts.peak, facts.first, 1, forward), index);
      auto backward = [&](uint32_t k) { return p[p.count - 1 - k]; };
      File(lastPeaks_, nextLast_, *HeadKey(group, width, facts.peak, p.count - 1 - facts.last, 1, backward), index);
    }
    // Tail matches compare the entry with the end of the sample.
    const uint32_t fromEnd = p.count - 1 - facts.last;
    auto after = [&](uint32_t j) { return p[facts.last + 1 + j]; };
    TailKey tail = *TailKey::Start(group, facts.peak, fromEnd, 1, after);
    const uint32_t bit = tail.FilterBit(facts.last < kBeforeValues);
    tailFilter_[bit >> 6] |= uint64_t{1} << (bit & 63);
    for (uint32_t j = 0; j < std::min(facts.last, kBeforeValues); ++j) tail.AddBefore(p[facts.last - 1 - j], 1);
    File(tails_, nextTail_, tail.Done(), index);
    return 0;
  });
}

const PackIndex::Group* PackIndex::GroupOf(uint16_t channels, uint32_t width) const {
  auto it = groups_.find(GroupKey(channels, width));
  return it == groups_.end() ? nullptr : &it->second;
}

std::optional<PackMatch> PackIndex::Test(const SamplePack& pack, std::span<const uint8_t> sample, uint16_t channels,
                                         uint16_t bits, uint32_t index, uint32_t samplePeak) const {
  return MatchPackSampleKnownPeaks(sample, channels, bits, pack.entry(index), index, peaks_[index], samplePeak);
}

void PackIndex::SearchChain(const SamplePack& pack, const ChainMap& map, const std::vector<uint32_t>& next,
                            uint64_t key, std::span<const uint8_t> sample, uint16_t channels, uint16_t bits,
                            uint32_t samplePeak, bool longerThanSample, Best& best) const {
  const Chain* chain = map.Find(key);
  if (chain == nullptr) return;
  const uint32_t q = static_cast<uint32_t>(sample.size());
  for (uint32_t i = chain->first; i != kNone && i < best.index; i = next[i]) {
    // Forward and backward matches need an entry at least as long as the
    // sample, tail matches a shorter one.
    if ((pack.entry(i).length() >= q) != longerThanSample) continue;
    if (std::optional<PackMatch> match = Test(pack, sample, channels, bits, i, samplePeak)) {
      best = {i, *match};
      return;
    }
  }
}

PackMatch PackIndex::Find(const SamplePack& pack, std::span<const uint8_t> sample, uint16_t channels,
                          uint16_t bits) const {
  const uint32_t width = WidthOf(bits);
  const Group* group = GroupOf(channels, width);
  if (group == nullptr) return {};
  if (channels == 2) return FindStereo(pack, sample, bits);
  if (sample.size() % width != 0) return {};
  return WithWidth(width, [&](auto w) { return FindMono<decltype(w)::value>(pack, sample, channels, bits, *group); });
}

PackMatch PackIndex::FindStereo(const SamplePack& pack, std::span<const uint8_t> sample, uint16_t bits) const {
  const Chain* chain = stereoBytes_.Find(StereoKey(sample, WidthOf(bits)));
  if (chain == nullptr) return {};
  for (uint32_t i = chain->first; i != kNone; i = nextFirst_[i])
    if (std::optional<PackMatch> match = Test(pack, sample, 2, bits, i, 0)) return *match;
  return {};
}

std::optional<uint32_t> PackIndex::FindIdentical(const SamplePack& pack, std::span<const uint8_t> sample,
                                                 uint16_t channels, uint16_t bits) {
  for (uint32_t i = static_cast<uint32_t>(nextIdentical_.size()); i < pack.count(); ++i) {
    nextIdentical_.push_back(kNone);
    const PackSample& entry = pack.entry(i);
    // An entry without data holds nothing to share (or was not loaded).
    if (entry.length() > 0) File(identical_, nextIdentical_, ContentKey(entry.data, entry.channels, entry.bits), i);
  }
  if (sample.empty()) return std::nullopt;
  const Chain* chain = identical_.Find(ContentKey(sample, channels, bits));
  if (chain == nullptr) return std::nullopt;
  for (uint32_t i = chain->first; i != kNone; i = nextIdentical_[i]) {
    const PackSample& entry = pack.entry(i);
    if (entry.channels == channels && entry.bits == bits &&
        std::equal(sample.begin(), sample.end(), entry.data.begin(), entry.data.end()))
      return i;
  }
  return std::nullopt;
}

template <uint32_t W>
PackMatch PackIndex::FindMono(const SamplePack& pack, std::span<const uint8_t> sample, uint16_t channels,
                              uint16_t bits, const Group& members) const {
  const ValueView<W> d(sample);
  const PeakFacts facts = PeaksOf(d);
  const uint32_t group = GroupKey(channels, W);
  // The writer's signature reuses the sample's peak, whatever the answer.
  auto answer = [&](PackMatch match) {
    match.samplePeak = KnownPeak{facts.peak, facts.last};
    return match;
  };

  // Silence matches every entry of its kind; the first one answers.
  if (facts.peak == 0) {
    for (uint32_t i : members.members)
      if (std::optional<PackMatch> match = Test(pack, sample, channels, bits, i, 0)) return answer(*match);
    return answer({});
  }

  Best best;
  // A sample ending in zeros ends in every entry that is no longer than the
  // zeros (peak quotient 0 over a zero tail, or an entry of silence).
  uint32_t trailingZeros = 0;
  while (d[d.count - 1 - trailingZeros] == 0) ++trailingZeros;  // stops: the peak is not 0
  if (trailingZeros > 0) {
    const uint64_t zeroBytes = uint64_t{trailingZeros} * W;
    auto it = std::partition_point(members.shortest.begin(), members.shortest.end(),
                                   [&](const auto& s) { return s.first > zeroBytes; });
    if (it != members.shortest.end())
      if (std::optional<PackMatch> match = Test(pack, sample, channels, bits, it->second, facts.peak))
        best = {it->second, *match};
  }

  // Forward and backward: the sample's first peak and the values around it.
  auto forward = [&](uint32_t k) { return d[k]; };
  for (uint32_t f = 1; f <= kMaxMatchQuotient; ++f) {
    if (std::optional<uint64_t> key = HeadKey(group, W, facts.peak, facts.first, f, forward)) {
      SearchChain(pack, firstPeaks_, nextFirst_, *key, sample, channels, bits, facts.peak, true, best);
      SearchChain(pack, lastPeaks_, nextLast_, *key, sample, channels, bits, facts.peak, true, best);
    }
  }

  // Tail: the entry's last peak is a value of the sample larger than every
  // value after it. Walk those from the end; the filter passes over the
  // peaks that no entry ends with. No value after the sample's
  // last peak is as large as the peak, so the walk ends there.
  uint32_t largestAfter = 0;
  const uint32_t lowest = std::max(facts.last, 1u);  // a tail starts after the sample's first value
  for (uint32_t k = d.count - 1; k >= lowest; --k) {
    const uint32_t v = d[k];
    if (v <= largestAfter) continue;
    largestAfter = v;
    const uint32_t fromEnd = d.count - 1 - k;
    auto after = [&](uint32_t j) { return d[k + 1 + j]; };
    for (uint32_t f = 1; f <= kMaxMatchQuotient; ++f) {
      std::optional<TailKey> key = TailKey::Start(group, v, fromEnd, f, after);
      if (!key) continue;
      // The entry, shorter than the sample, has at most k - 1 values before
      // its peak; the filter tells whether any entry has fewer than a key takes.
      const uint32_t most = std::min(k - 1, kBeforeValues);
      const uint32_t fewBit = key->FilterBit(true), fullBit = key->FilterBit(false);
      const bool tryFew = (tailFilter_[fewBit >> 6] >> (fewBit & 63) & 1) != 0;
      const bool tryFull = most == kBeforeValues && (tailFilter_[fullBit >> 6] >> (fullBit & 63) & 1) != 0;
      if (!tryFew && !tryFull) continue;
      for (uint32_t b = 0;; ++b) {
        if (b < kBeforeValues ? tryFew : tryFull)
          SearchChain(pack, tails_, nextTail_, key->Done(), sample, channels, bits, facts.peak, false, best);
        if (b == most || !key->AddBefore(d[k - 1 - b], f)) break;
      }
    }
  }
  return answer(best.match);
}

}  // namespace zab
