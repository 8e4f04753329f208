// The pack index: mono entries in tries of their values, stereo entries by a
// hash of their bytes, and the search that tests only what those give.
#include "tune/pack_index.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace zab {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

// Key kinds of the byte hashes.
constexpr uint64_t kKeyStereo = 3;
constexpr uint64_t kKeyContent = 4;

// A value no entry holds: what a sample's value reads as when it is not a
// multiple of the quotient being tried.
constexpr uint32_t kNoValue = 0xFFFFFFFFu;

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

// The values of a sample, read from its start or from its end, as the
// tries walk them; the tries compare them as bytes where they can.
template <uint32_t W>
struct SampleValues {
  const uint8_t* bytes;
  uint32_t count;
  bool fromEnd;

  SampleValues(const ValueView<W>& values, bool end) : bytes(values.bytes), count(values.count), fromEnd(end) {}
  uint32_t operator()(uint32_t k) const {
    const uint32_t place = fromEnd ? count - 1 - k : k;
    const uint8_t* p = bytes + size_t{place} * W;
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

// A digest of the bytes after the given key's first numbers.
uint64_t BytesKey(KeyHash& key, std::span<const uint8_t> data) {
  key.Add(data.size());
  // Every fourth word goes into one of four digests side by side, so that
  // their multiplications do not wait on one another; the four go into the key.
  constexpr size_t kLanes = 4;
  KeyHash lanes[kLanes] = {KeyHash(1), KeyHash(2), KeyHash(3), KeyHash(4)};
  size_t k = 0;
  for (; k + 8 * kLanes <= data.size(); k += 8 * kLanes) {
    for (size_t lane = 0; lane < kLanes; ++lane) {
      uint64_t word;
      std::memcpy(&word, data.data() + k + 8 * lane, 8);
      lanes[lane].Add(word);
    }
  }
  for (const KeyHash& lane : lanes) key.Add(lane.Done());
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

// A sample's peak and the place of its last occurrence.
template <uint32_t W>
KnownPeak PeaksOf(const ValueView<W>& v) {
  return PeakAndLastPlace(std::span<const uint8_t>(v.bytes, size_t{v.count} * W), W == 1 ? 8 : 16);
}

}  // namespace

// The values of the entries of one group, read forward or backward, in a
// trie whose edges are stretches of the entries' own values. Each node keeps
// the lowest entry that passes through it with its peak equal to the largest
// value on the way to the node, and the lowest entry that ends there.
// Entries are added in index order, so the first one a node sees is its
// lowest.
// Entries never hold only zeros, so one that starts with z zeros (in reading
// order) can only match a run of values that starts with exactly z zeros
// too. The entries are therefore filed under their number of leading zeros,
// each number with a root of its own: many entries end in runs of silence of
// many lengths, and in one trie those runs made a chain of a node per length
// that every such sample walked, one hash look-up a node, so the walk grew
// with the pack. The nodes of zeros held nothing (their largest value is 0
// and no entry ends there), so leaving them out changes no answer.
class PackIndex::ValueTrie {
 public:
  ValueTrie(uint32_t width, bool backward) : width_(width), backward_(backward) {}

  // `peak` is the entry's largest value, which is not 0; `data` its PCM.
  void Insert(const SamplePack& pack, uint32_t index, std::span<const uint8_t> data, uint32_t peak) {
    const uint32_t count = static_cast<uint32_t>(data.size()) / width_;
    uint32_t depth = 0;
    while (depth < count && ValueAt(data, depth) == 0) ++depth;
    if (depth == count) return;  // silence: not filed
    const uint32_t root = RootFor(depth);
    uint32_t x = root, runMax = 0;
    for (;;) {
      if (x != root && nodes_[x].pathMax == peak && nodes_[x].lowestWithPeak == kNone) nodes_[x].lowestWithPeak = index;
      if (depth == count) {
        if (nodes_[x].endsHere == kNone) nodes_[x].endsHere = index;
        return;
      }
      const uint64_t key = Key(x, ValueAt(data, depth));
      uint32_t* slot = children_.Find(key);
      if (slot == nullptr) {
        // The rest of the entry is a new leaf; its path holds the whole entry.
        nodes_.push_back(Node{index, depth, count - depth, peak, index, index});
        children_.Insert(key, static_cast<uint32_t>(nodes_.size() - 1));
        return;
      }
      const uint32_t c = *slot;
      const Node child = nodes_[c];
      const EntryBytes label = pack.Data(child.labelEntry);
      uint32_t k = 0;
      while (k < child.labelLength && depth + k < count) {
        const uint32_t v = ValueAt(label.bytes(), child.labelStart + k);
        if (v != ValueAt(data, depth + k)) break;
        runMax = std::max(runMax, v);
        ++k;
      }
      if (k < child.labelLength) {
        // The entry leaves (or ends inside) the edge: a node where it does.
        // Entries below have the edge's larger values on their way unless
        // the largest value so far is already the child's.
        const uint32_t lowest = runMax == child.pathMax ? child.lowestWithPeak : kNone;
        nodes_.push_back(Node{child.labelEntry, child.labelStart, k, runMax, lowest, kNone});
        const uint32_t middle = static_cast<uint32_t>(nodes_.size() - 1);
        nodes_[c].labelStart += k;
        nodes_[c].labelLength -= k;
        *slot = middle;  // before Insert, which may move the slots
        children_.Insert(Key(middle, ValueAt(label.bytes(), child.labelStart + k)), c);
        x = middle;
      } else {
        x = c;
      }
      depth += k;
    }
  }

  // The lowest entry whose values start with the `count` values of `at` and
  // whose peak is `peak`; none when there is none.
  template <typename At>
  uint32_t LowestStartingWith(const SamplePack& pack, At at, uint32_t count, uint32_t peak) const {
    uint32_t depth = LeadingZeros(at, count);
    // A run of zeros has no entry of a peak above 0 starting with it.
    if (depth == count) return kNone;
    auto root = roots_.find(depth);
    if (root == roots_.end()) return kNone;
    uint32_t x = root->second;
    while (depth < count) {
      const uint32_t* slot = children_.Find(Key(x, at(depth)));
      if (slot == nullptr) return kNone;
      const Node& child = nodes_[*slot];
      const uint32_t k = std::min(child.labelLength, count - depth);
      if (!LabelMatches(pack, child, depth, k, at)) return kNone;
      if (depth + k == count) return child.pathMax == peak ? child.lowestWithPeak : kNone;
      x = *slot;
      depth += k;
    }
    return kNone;
  }

  // The lowest entry whose values are the first 1 to count - 1 values of `at`.
  template <typename At>
  uint32_t LowestEndingWithin(const SamplePack& pack, At at, uint32_t count) const {
    if (count < 2) return kNone;
    // An entry within the first count - 1 values holds a value above 0 there.
    uint32_t depth = LeadingZeros(at, count - 1);
    if (depth == count - 1) return kNone;
    auto root = roots_.find(depth);
    if (root == roots_.end()) return kNone;
    uint32_t x = root->second, lowest = kNone;
    while (depth + 1 < count) {
      const uint32_t* slot = children_.Find(Key(x, at(depth)));
      if (slot == nullptr) break;
      const Node& child = nodes_[*slot];
      if (depth + child.labelLength >= count) break;
      if (!LabelMatches(pack, child, depth, child.labelLength, at)) return lowest;
      lowest = std::min(lowest, child.endsHere);
      x = *slot;
      depth += child.labelLength;
    }
    return lowest;
  }

 private:
  struct Node {
    uint32_t labelEntry = 0;  // the edge into the node: values of this entry
    uint32_t labelStart = 0;  // from this place in reading order
    uint32_t labelLength = 0;
    uint32_t pathMax = 0;     // the largest value from the root to the node
    uint32_t lowestWithPeak = kNone;
    uint32_t endsHere = kNone;
  };

  static uint64_t Key(uint32_t node, uint32_t value) { return (uint64_t{node} << 32) | value; }

  // True when the first `length` values of the edge into `child` are the
  // values of `at` from `depth` on. Values read as they lie, in the trie's
  // own direction, are compared as bytes.
  template <typename At>
  bool LabelMatches(const SamplePack& pack, const Node& child, uint32_t depth, uint32_t length, const At& at) const {
    const EntryBytes label = pack.Data(child.labelEntry);
    const std::span<const uint8_t> data = label.bytes();
    if constexpr (requires { at.bytes; }) {
      if (at.fromEnd == backward_) {
        const uint32_t entryCount = static_cast<uint32_t>(data.size()) / width_;
        const size_t entryFirst = backward_ ? entryCount - child.labelStart - length : child.labelStart;
        const size_t sampleFirst = backward_ ? at.count - depth - length : depth;
        return std::memcmp(data.data() + entryFirst * width_, at.bytes + sampleFirst * width_,
                           size_t{length} * width_) == 0;
      }
    }
    for (uint32_t k = 0; k < length; ++k)
      if (ValueAt(data, child.labelStart + k) != at(depth + k)) return false;
    return true;
  }

  template <typename At>
  static uint32_t LeadingZeros(At at, uint32_t count) {
    uint32_t zeros = 0;
    while (zeros < count && at(zeros) == 0) ++zeros;
    return zeros;
  }

  // The root of the entries that start with `zeros` zeros, made on first use.
  uint32_t RootFor(uint32_t zeros) {
    auto [it, added] = roots_.emplace(zeros, static_cast<uint32_t>(nodes_.size()));
    if (added) nodes_.push_back(Node{});
    return it->second;
  }

  // Value `place` of an entry's PCM in this trie's reading order.
  uint32_t ValueAt(std::span<const uint8_t> data, uint32_t place) const {
    const uint32_t count = static_cast<uint32_t>(data.size()) / width_;
    const size_t at = size_t{backward_ ? count - 1 - place : place} * width_;
    return width_ == 1 ? data[at] : static_cast<uint32_t>(data[at] | (data[at + 1] << 8));
  }

  uint32_t width_;
  bool backward_;
  std::vector<Node> nodes_;
  std::unordered_map<uint32_t, uint32_t> roots_;  // number of leading zeros to the root
  // (node, first value of the edge) to the child, by open addressing: a pack
  // of many entries has millions of edges, and a look-up that is one probe
  // into one flat table misses the cache once instead of two or three times.
  class ChildMap {
   public:
    const uint32_t* Find(uint64_t key) const {
      if (slots_.empty()) return nullptr;
      const size_t mask = slots_.size() - 1;
      for (size_t at = Place(key, mask);; at = (at + 1) & mask) {
        const Slot& slot = slots_[at];
        if (slot.child == kNone) return nullptr;
        if (slot.key == key) return &slot.child;
      }
    }
    uint32_t* Find(uint64_t key) { return const_cast<uint32_t*>(std::as_const(*this).Find(key)); }

    // Files a key that is not there yet.
    void Insert(uint64_t key, uint32_t child) {
      if (2 * (used_ + 1) > slots_.size()) Grow();
      Put(key, child);
      ++used_;
    }

   private:
    struct Slot {
      uint64_t key = 0;
      uint32_t child = kNone;  // none: an empty slot
    };
    // Node numbers and values are small and dense: mixed, so that the high
    // bits place them.
    static size_t Place(uint64_t key, size_t mask) {
      return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    }
    void Put(uint64_t key, uint32_t child) {
      const size_t mask = slots_.size() - 1;
      size_t at = Place(key, mask);
      while (slots_[at].child != kNone) at = (at + 1) & mask;
      slots_[at] = Slot{key, child};
    }
    void Grow() {
      std::vector<Slot> old = std::move(slots_);
      slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
      for (const Slot& slot : old)
        if (slot.child != kNone) Put(slot.key, slot.child);
    }
    std::vector<Slot> slots_;
    size_t used_ = 0;
  };
  ChildMap children_;
};

PackIndex::Group::Group() = default;
PackIndex::Group::~Group() = default;
PackIndex::Group::Group(Group&&) noexcept = default;

PackIndex::PackIndex() = default;
PackIndex::~PackIndex() = default;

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
  for (uint32_t i = covered(); i < pack.count(); ++i) Add(pack, i);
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

void PackIndex::Add(const SamplePack& pack, uint32_t index) {
  const PackSample& entry = pack.entry(index);
  peaks_.push_back(0);
  nextStereo_.push_back(kNone);
  const uint32_t width = WidthOf(entry.bits);
  const uint32_t length = entry.length();
  // An entry without data, or a mono one with a trailing half value, never matches.
  if (length == 0 || (entry.channels != 2 && length % width != 0)) return;
  Group& members = groups_[GroupKey(entry.channels, width)];
  members.members.push_back(index);
  const EntryBytes data = pack.Data(index);
  if (entry.channels == 2) {
    const uint32_t previous = stereoBytes_.Append(StereoKey(data.bytes(), width), index);
    if (previous != kNone) nextStereo_[previous] = index;
    return;
  }
  if (members.shortest.empty() || length < members.shortest.back().first) members.shortest.emplace_back(length, index);
  const uint32_t peak = PeakValue(data.bytes(), entry.bits);
  peaks_[index] = peak;
  // An entry of silence only serves samples of silence, which the groups find.
  if (peak == 0) return;
  if (!members.forward) {
    members.forward = std::make_unique<ValueTrie>(width, false);
    members.backward = std::make_unique<ValueTrie>(width, true);
  }
  members.forward->Insert(pack, index, data.bytes(), peak);
  members.backward->Insert(pack, index, data.bytes(), peak);
}

const PackIndex::Group* PackIndex::GroupOf(uint16_t channels, uint32_t width) const {
  auto it = groups_.find(GroupKey(channels, width));
  return it == groups_.end() ? nullptr : &it->second;
}

std::optional<PackMatch> PackIndex::Test(const SamplePack& pack, std::span<const uint8_t> sample, uint16_t channels,
                                         uint16_t bits, uint32_t index, uint32_t samplePeak) const {
  const EntryBytes data = pack.Data(index);
  return MatchPackSampleKnownPeaks(sample, channels, bits, pack.entry(index), data.bytes(), index, peaks_[index],
                                   samplePeak);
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
  for (uint32_t i = chain->first; i != kNone; i = nextStereo_[i])
    if (std::optional<PackMatch> match = Test(pack, sample, 2, bits, i, 0)) return *match;
  return {};
}

std::optional<uint32_t> PackIndex::FindIdentical(const SamplePack& pack, std::span<const uint8_t> sample,
                                                 uint16_t channels, uint16_t bits) {
  for (uint32_t i = static_cast<uint32_t>(nextIdentical_.size()); i < pack.count(); ++i) {
    nextIdentical_.push_back(kNone);
    const PackSample& entry = pack.entry(i);
    // An entry without data holds nothing to share (or was not loaded).
    if (entry.length() == 0) continue;
    const uint32_t previous = identical_.Append(ContentKey(pack.Data(i).bytes(), entry.channels, entry.bits), i);
    if (previous != kNone) nextIdentical_[previous] = i;
  }
  if (sample.empty()) return std::nullopt;
  const Chain* chain = identical_.Find(ContentKey(sample, channels, bits));
  if (chain == nullptr) return std::nullopt;
  for (uint32_t i = chain->first; i != kNone; i = nextIdentical_[i]) {
    const PackSample& entry = pack.entry(i);
    if (entry.channels != channels || entry.bits != bits || entry.length() != sample.size()) continue;
    const EntryBytes data = pack.Data(i);
    if (std::equal(sample.begin(), sample.end(), data.bytes().begin(), data.bytes().end())) return i;
  }
  return std::nullopt;
}

template <uint32_t W>
PackMatch PackIndex::FindMono(const SamplePack& pack, std::span<const uint8_t> sample, uint16_t channels,
                              uint16_t bits, const Group& members) const {
  const ValueView<W> d(sample);
  const KnownPeak facts = PeaksOf(d);
  // The writer's signature reuses the sample's peak, whatever the answer.
  auto answer = [&](PackMatch match) {
    match.samplePeak = facts;
    return match;
  };

  // Silence matches every entry of its kind; the first one answers.
  if (facts.value == 0) {
    for (uint32_t i : members.members)
      if (std::optional<PackMatch> match = Test(pack, sample, channels, bits, i, 0)) return answer(*match);
    return answer({});
  }

  // The lowest entry of each way of matching; the lowest of them that the
  // full test passes is the answer.
  std::vector<uint32_t> candidates;
  // A sample ending in zeros ends in every entry that is no longer than the
  // zeros (peak quotient 0 over a zero tail, or an entry of silence).
  uint32_t trailingZeros = 0;
  while (d[d.count - 1 - trailingZeros] == 0) ++trailingZeros;  // stops: the peak is not 0
  if (trailingZeros > 0) {
    const uint64_t zeroBytes = uint64_t{trailingZeros} * W;
    auto it = std::partition_point(members.shortest.begin(), members.shortest.end(),
                                   [&](const auto& s) { return s.first > zeroBytes; });
    if (it != members.shortest.end()) candidates.push_back(it->second);
  }
  // The quotient as a constant of the walks, so that dividing by it is a
  // shift and not a division per value.
  auto withQuotient = [&](auto quotient) {
    constexpr uint32_t f = decltype(quotient)::value;
    auto divided = [](uint32_t v) { return v % f == 0 ? v / f : kNoValue; };
    auto dividedScaled = [&](uint32_t k) { return divided(d[k]); };
    auto dividedFromEnd = [&](uint32_t k) { return divided(d[d.count - 1 - k]); };
    // Undivided values, which the tries compare as the bytes they are.
    const SampleValues<W> direct{d, false}, directFromEnd{d, true};
    auto walk = [&](const auto& scaled, const auto& scaledFromEnd) {
      // Forward and backward: the sample is f times the entry's first (or
      // last) values, and the entry's peak is among them.
      if (facts.value % f == 0) {
        candidates.push_back(members.forward->LowestStartingWith(pack, scaled, d.count, facts.value / f));
        candidates.push_back(members.backward->LowestStartingWith(pack, scaled, d.count, facts.value / f));
      }
      // Tail: the sample ends in f times a shorter entry, whatever its head holds.
      candidates.push_back(members.backward->LowestEndingWithin(pack, scaledFromEnd, d.count));
    };
    if constexpr (f == 1) {
      walk(direct, directFromEnd);
    } else {
      walk(dividedScaled, dividedFromEnd);
    }
  };
  static_assert(kMaxMatchQuotient == 2, "a walk for each quotient");
  if (members.forward) {
    withQuotient(std::integral_constant<uint32_t, 1>{});
    withQuotient(std::integral_constant<uint32_t, 2>{});
  }
  std::sort(candidates.begin(), candidates.end());
  for (uint32_t i : candidates) {
    if (i == kNone) break;
    if (std::optional<PackMatch> match = Test(pack, sample, channels, bits, i, facts.value)) return answer(*match);
  }
  return answer({});
}

}  // namespace zab
