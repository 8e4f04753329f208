// The pack index: mono entries in tries of their values, stereo entries by a
// hash of their bytes, and the search that tests only what those give.
#include "tune/pack_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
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

// The number of bytes two runs of n bytes agree in from their start, and
// from their end (given their ends), a word at a time.
size_t EqualLeadingBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t k = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; k + 8 <= n; k += 8) {
      uint64_t x, y;
      std::memcpy(&x, a + k, 8);
      std::memcpy(&y, b + k, 8);
      if (x != y) return k + static_cast<size_t>(std::countr_zero(x ^ y)) / 8;
    }
  }
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

size_t EqualTrailingBytes(const uint8_t* aEnd, const uint8_t* bEnd, size_t n) {
  size_t k = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; k + 8 <= n; k += 8) {
      uint64_t x, y;
      std::memcpy(&x, aEnd - k - 8, 8);
      std::memcpy(&y, bEnd - k - 8, 8);
      if (x != y) return k + static_cast<size_t>(std::countl_zero(x ^ y)) / 8;
    }
  }
  while (k < n && aEnd[-1 - static_cast<ptrdiff_t>(k)] == bEnd[-1 - static_cast<ptrdiff_t>(k)]) ++k;
  return k;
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
// In a pack of many entries the edges, nodes, entries and PCM lie far apart
// in memory, and each read of them waits on it. So walks go down by the
// first value of each edge alone, which the edge table holds with the
// edge's length, and compare the values they passed with one entry's once
// at the end (every node's way from its root is the start of the entry its
// edge is taken from) instead of reading all four at every edge; and the
// walks a search makes (or the two tries an entry goes into) go side by
// side, a step of each in turn, so that their waits overlap.
class PackIndex::ValueTrie {
 public:
  ValueTrie(uint32_t width, bool backward) : width_(width), backward_(backward) {}

  // What a walk looks for: the node whose way holds all `count` values
  // (Starting), the nodes on the way where entries end before the last
  // value (Ending), or how far an entry's own values follow the trie
  // (Filing, which goes down as Starting does).
  enum class WalkKind { Starting, Ending, Filing };

  // What an entry shares with the trie: it starts with `zeros` zeros, and
  // its first `values` values are the way to a node or into an edge, whose
  // next value is `next` (kNoValue where the way ends).
  struct SharedWay {
    uint32_t zeros;
    uint32_t values;
    uint32_t next;
  };

  // One walk down the trie along the values of `at`, an edge a step.
  template <typename At>
  class Walk {
   public:
    // A walk not `taken` has no answer and takes no step.
    Walk(const ValueTrie& trie, At at, uint32_t count, WalkKind kind, bool taken = true)
        : trie_(trie), at_(at), count_(count), kind_(kind) {
      if (!taken || count < (kind == WalkKind::Ending ? 2u : 1u)) return;
      const uint32_t limit = kind == WalkKind::Ending ? count - 1 : count;
      zeros_ = LeadingZeros(at, limit);
      // An entry holds a value above 0 within what it must match.
      if (zeros_ == limit) return;
      root_ = x_ = trie.RootOf(zeros_);
      if (root_ == kNone) return;
      depth_ = zeros_;
      Aim();
    }

    // Takes the next edge; false once the walk has ended.
    bool Step() {
      if (!going_) return false;
      going_ = false;
      const Edge* edge = trie_.children_.Find(key_);
      if (edge == nullptr) return false;
      if (kind_ == WalkKind::Ending && edge->length >= count_ - depth_) return false;
      x_ = edge->child;
      depth_ += edge->length;
      if (kind_ != WalkKind::Ending && depth_ >= count_) {
        reached_ = true;
        lowestAtX_ = (edge->key & kLowestAtChild) != 0;
        return false;
      }
      if (kind_ == WalkKind::Ending && edge->endsAtChild()) {
        deepest_ = x_;
        deepestDepth_ = depth_;
      }
      Aim();
      return going_;
    }

    // After the steps, for a Starting walk: the lowest entry whose values
    // start with the walked ones and whose peak is `peak`; none when there is
    // none.
    uint32_t LowestStartingWith(uint32_t peak) const {
      if (compared_ == kNone) return kNone;
      const Node& node = trie_.nodes_[x_];
      if (node.pathMax != peak) return kNone;
      return trie_.Agreeing(label_.bytes(), zeros_, count_, at_) == count_ ? node.lowestWithPeak : kNone;
    }

    // For an Ending walk: the lowest entry whose values are the first 1 to
    // count - 1 walked ones. The nodes where entries end count up to where
    // the values leave the way of the deepest of them.
    uint32_t LowestEndingWithin() const {
      if (compared_ == kNone) return kNone;
      const uint32_t agreed = trie_.Agreeing(label_.bytes(), zeros_, deepestDepth_, at_);
      uint32_t lowest = kNone;
      for (uint32_t x = root_, depth = zeros_;;) {
        const Edge* edge = trie_.children_.Find(Key(x, at_(depth)));  // there: the steps took it
        x = edge->child;
        depth += edge->length;
        if (depth > agreed) return lowest;
        if (edge->endsAtChild()) lowest = std::min(lowest, trie_.nodes_[x].endsHere);
        if (depth == deepestDepth_) return lowest;
      }
    }

    // For a Filing walk: how many of the entry's values it shares with the trie.
    SharedWay Shared() const {
      if (compared_ == kNone) return SharedWay{zeros_, zeros_, kNoValue};
      const uint32_t values = trie_.Agreeing(label_.bytes(), zeros_, std::min(depth_, count_), at_);
      return SharedWay{zeros_, values, values < depth_ ? trie_.ValueAt(label_.bytes(), values) : kNoValue};
    }

    // After the steps, the answers compare with the entry of one node: the
    // node, its entry and the entry's PCM are fetched in three rounds over
    // all the walks, so that the waits of the walks overlap.
    void PrefetchNode() {
      if (kind_ == WalkKind::Starting) compared_ = reached_ && lowestAtX_ ? x_ : kNone;
      if (kind_ == WalkKind::Ending) compared_ = deepest_;
      if (kind_ == WalkKind::Filing) compared_ = x_ == root_ ? kNone : x_;
      if (compared_ != kNone) __builtin_prefetch(&trie_.nodes_[compared_]);
    }
    void PrefetchEntry(const SamplePack& pack) {
      if (compared_ == kNone) return;
      const uint32_t entry = trie_.nodes_[compared_].labelEntry;
      const auto* attributes = reinterpret_cast<const char*>(&pack.entry(entry));
      __builtin_prefetch(attributes);
      __builtin_prefetch(attributes + sizeof(PackSample) - 1);
    }
    void FetchLabel(const SamplePack& pack) {
      if (compared_ == kNone) return;
      label_ = pack.Data(trie_.nodes_[compared_].labelEntry);
      const size_t skipped = size_t{zeros_} * trie_.width_;
      if (skipped < label_.size())
        __builtin_prefetch(label_.data() + (trie_.backward_ ? label_.size() - 1 - skipped : skipped));
    }

   private:
    // The key of the next edge, whose slot is fetched while other walks step.
    void Aim() {
      if (kind_ == WalkKind::Ending && depth_ + 1 >= count_) return;
      const uint32_t value = at_(depth_);
      if (value > kMaxValue) return;  // kNoValue: no edge starts with it
      key_ = Key(x_, value);
      trie_.children_.Prefetch(key_);
      going_ = true;
    }

    const ValueTrie& trie_;
    At at_;
    uint32_t count_;
    WalkKind kind_;
    uint32_t zeros_ = 0;
    uint32_t root_ = kNone;
    uint32_t x_ = kNone;  // the deepest node reached
    uint32_t depth_ = 0;  // where the way to x_ ends
    uint64_t key_ = 0;
    bool going_ = false;
    bool reached_ = false;
    bool lowestAtX_ = false;  // x_'s lowestWithPeak is an entry
    uint32_t deepest_ = kNone;  // Ending: the deepest node where an entry ends
    uint32_t deepestDepth_ = 0;
    uint32_t compared_ = kNone;  // the node whose entry the answer compares with
    EntryBytes label_;           // that entry's PCM
  };

  template <typename At>
  Walk<At> StartWalk(At at, uint32_t count, WalkKind kind, bool taken = true) const {
    return Walk<At>(*this, at, count, kind, taken);
  }

  // Steps the walks in turn until all have ended, and fetches what their
  // answers compare with.
  template <typename... Walks>
  static void SideBySide(const SamplePack& pack, Walks&... walks) {
    for (bool going = true; going;) {
      going = false;
      ((going = walks.Step() || going), ...);
    }
    (walks.PrefetchNode(), ...);
    (walks.PrefetchEntry(pack), ...);
    (walks.FetchLabel(pack), ...);
  }

  // Files entry `index` in both tries of its group, their walks side by side.
  // `peak` is the entry's largest value, which is not 0; `data` its PCM.
  static void InsertInBoth(ValueTrie& forward, ValueTrie& backward, const SamplePack& pack, uint32_t index,
                           std::span<const uint8_t> data, uint32_t peak) {
    const uint32_t count = static_cast<uint32_t>(data.size()) / forward.width_;
    auto forwardWalk = forward.StartWalk(forward.ValuesOf(data), count, WalkKind::Filing);
    auto backwardWalk = backward.StartWalk(backward.ValuesOf(data), count, WalkKind::Filing);
    SideBySide(pack, forwardWalk, backwardWalk);
    forward.Insert(index, data, peak, forwardWalk.Shared());
    backward.Insert(index, data, peak, backwardWalk.Shared());
  }

 private:
  // A node; the length of the edge into it is the edge's. Its way from the
  // root is the start of its entry's values, so the node keeps no more of
  // its edge than that entry.
  struct Node {
    uint32_t labelEntry = 0;  // an entry whose values pass through the node
    uint32_t pathMax = 0;     // the largest value from the root to the node
    uint32_t lowestWithPeak = kNone;
    uint32_t endsHere = kNone;
  };

  // Values are at most 16 bits wide.
  static constexpr uint32_t kMaxValue = 0xFFFF;

  // An edge: its key (the node it leaves and its first value), the node it
  // leads to, and what a walk needs of that node without reading it: the
  // edge's length, and whether its endsHere and its lowestWithPeak are
  // entries, as bits of the key above every value.
  struct Edge {
    uint64_t key = 0;
    uint32_t child = kNone;  // none: an empty slot of the table
    uint32_t length = 0;
    bool endsAtChild() const { return (key & kEndsAtChild) != 0; }
  };
  static constexpr uint64_t kEndsAtChild = uint64_t{1} << 31;
  static constexpr uint64_t kLowestAtChild = uint64_t{1} << 30;
  static constexpr uint64_t kChildBits = kEndsAtChild | kLowestAtChild;

  static uint64_t Key(uint32_t node, uint32_t value) { return (uint64_t{node} << 32) | value; }

  // An entry's values in this trie's reading order, as its walk reads them.
  struct EntryValues {
    const uint8_t* bytes;
    uint32_t count;
    bool fromEnd;
    const ValueTrie* trie;
    uint32_t operator()(uint32_t k) const {
      return trie->ValueAt(std::span<const uint8_t>(bytes, size_t{count} * trie->width_), k);
    }
  };
  EntryValues ValuesOf(std::span<const uint8_t> data) const {
    return EntryValues{data.data(), static_cast<uint32_t>(data.size() / width_), backward_, this};
  }

  uint32_t NewestNode() const { return static_cast<uint32_t>(nodes_.size() - 1); }

  // Files an entry that is not all zeros, with what it shares with the trie.
  // The bits of the edges say which nodes on the way already have their
  // lowest entries, so that only the others are read.
  void Insert(uint32_t index, std::span<const uint8_t> data, uint32_t peak, const SharedWay& way) {
    const uint32_t count = static_cast<uint32_t>(data.size()) / width_;
    const uint32_t shared = way.values;
    const uint32_t root = RootFor(way.zeros);
    // Down along the values the entry shares with the trie; it leaves the
    // trie, or ends, `shared` values in.
    uint32_t x = root, depth = way.zeros;
    uint64_t into = 0;  // the key of the edge into x, with its bits (none for the root)
    for (;;) {
      if (x != root && (into & kLowestAtChild) == 0 && nodes_[x].pathMax == peak) {
        nodes_[x].lowestWithPeak = index;
        into |= kLowestAtChild;
        children_.Find(into & ~kChildBits)->key = into;
      }
      if (depth == count) {
        if ((into & kEndsAtChild) == 0) {
          nodes_[x].endsHere = index;
          children_.Find(into & ~kChildBits)->key = into | kEndsAtChild;
        }
        return;
      }
      const uint64_t key = Key(x, ValueAt(data, depth));
      if (depth == shared) {
        // The rest of the entry is a new leaf; its path holds the whole entry.
        nodes_.push_back(Node{index, peak, index, index});
        children_.Insert(key | kChildBits, NewestNode(), count - depth);
        return;
      }
      Edge* edge = children_.Find(key);
      if (depth + edge->length <= shared) {
        x = edge->child;
        into = edge->key;
        depth += edge->length;
        continue;
      }
      // The entry leaves (or ends inside) the edge: a node where it does.
      // Entries below have the edge's larger values on their way unless
      // the largest value so far is already the child's.
      const uint32_t c = edge->child, k = shared - depth;
      const uint32_t runMax = LargestValue(data, way.zeros, shared);
      const Node child = nodes_[c];
      const uint32_t lowest = runMax == child.pathMax ? child.lowestWithPeak : kNone;
      nodes_.push_back(Node{child.labelEntry, runMax, lowest, kNone});
      const uint32_t middle = NewestNode();
      // The edge below starts with the value at `shared` of the child's
      // way, which is the next value of the way the entry was compared with.
      const uint64_t below = Key(middle, way.next) | (edge->key & kChildBits);
      const uint32_t belowLength = edge->length - k;
      into = key | (lowest != kNone ? kLowestAtChild : 0);
      *edge = Edge{into, middle, k};  // before Insert, which may move the edges
      children_.Insert(below, c, belowLength);
      x = middle;
      depth = shared;
    }
  }

  // The largest of an entry's values from `from` on, up to `to`, in this
  // trie's reading order.
  uint32_t LargestValue(std::span<const uint8_t> data, uint32_t from, uint32_t to) const {
    const size_t first = size_t{backward_ ? static_cast<uint32_t>(data.size() / width_) - to : from} * width_;
    return PeakValue(data.subspan(first, size_t{to - from} * width_), width_ == 1 ? 8 : 16);
  }

  // The number of values from `from` on, up to `to`, in which two entries'
  // PCM agree, read in this trie's order.
  uint32_t SharedValues(std::span<const uint8_t> a, std::span<const uint8_t> b, uint32_t from, uint32_t to) const {
    const size_t bytes = size_t{to - from} * width_;
    const size_t skipped = size_t{from} * width_;
    const size_t equal = backward_ ? EqualTrailingBytes(a.data() + a.size() - skipped, b.data() + b.size() - skipped, bytes)
                                   : EqualLeadingBytes(a.data() + skipped, b.data() + skipped, bytes);
    return static_cast<uint32_t>(equal / width_);
  }

  // The first place from `from` on, up to `to`, where the values of an
  // entry (`data`) and of `at` differ, or `to`. Values read as they lie, in
  // the trie's own direction, are compared as bytes.
  template <typename At>
  uint32_t Agreeing(std::span<const uint8_t> data, uint32_t from, uint32_t to, const At& at) const {
    if constexpr (requires { at.bytes; }) {
      if (at.fromEnd == backward_)
        return from + SharedValues(data, std::span<const uint8_t>(at.bytes, size_t{at.count} * width_), from, to);
    }
    uint32_t k = from;
    while (k < to && ValueAt(data, k) == at(k)) ++k;
    return k;
  }

  template <typename At>
  static uint32_t LeadingZeros(At at, uint32_t count) {
    uint32_t zeros = 0;
    while (zeros < count && at(zeros) == 0) ++zeros;
    return zeros;
  }

  // The root of the entries that start with `zeros` zeros, or none.
  uint32_t RootOf(uint32_t zeros) const {
    if (zeros < fewZeroRoots_.size()) return fewZeroRoots_[zeros];
    auto root = manyZeroRoots_.find(zeros);
    return root == manyZeroRoots_.end() ? kNone : root->second;
  }

  // The same, made on first use.
  uint32_t RootFor(uint32_t zeros) {
    const uint32_t existing = RootOf(zeros);
    if (existing != kNone) return existing;
    const uint32_t root = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(Node{});
    if (zeros < kFewZeros) {
      fewZeroRoots_.resize(std::max<size_t>(fewZeroRoots_.size(), zeros + 1), kNone);
      fewZeroRoots_[zeros] = root;
    } else {
      manyZeroRoots_.emplace(zeros, root);
    }
    return root;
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
  // The roots by number of leading zeros: every walk starts with a look-up,
  // so the common short runs are a flat array of at most kFewZeros roots
  // (16 KiB), and the longer ones a map.
  static constexpr uint32_t kFewZeros = 4096;
  std::vector<uint32_t> fewZeroRoots_;
  std::unordered_map<uint32_t, uint32_t> manyZeroRoots_;
  // The edges by key, by open addressing: a pack of many entries has
  // millions of edges, and a look-up that is one probe into one flat table
  // misses the cache once instead of two or three times.
  class EdgeMap {
   public:
    const Edge* Find(uint64_t key) const {
      if (slots_.empty()) return nullptr;
      const size_t mask = slots_.size() - 1;
      for (size_t at = Place(key, mask);; at = (at + 1) & mask) {
        const Edge& slot = slots_[at];
        if (slot.child == kNone) return nullptr;
        if ((slot.key & ~kChildBits) == key) return &slot;
      }
    }
    Edge* Find(uint64_t key) { return const_cast<Edge*>(std::as_const(*this).Find(key)); }

    // Asks for the slot where a look-up of `key` starts, without waiting for it.
    void Prefetch(uint64_t key) const {
      if (!slots_.empty()) __builtin_prefetch(&slots_[Place(key, slots_.size() - 1)]);
    }

    // Files an edge whose key is not there yet; the key may carry kChildBits.
    void Insert(uint64_t key, uint32_t child, uint32_t length) {
      if (2 * (used_ + 1) > slots_.size()) Grow();
      Put(Edge{key, child, length});
      ++used_;
    }

   private:
    // Node numbers and values are small and dense: mixed, so that the high
    // bits place them.
    static size_t Place(uint64_t key, size_t mask) {
      return static_cast<size_t>(((key & ~kChildBits) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    }
    void Put(const Edge& edge) {
      const size_t mask = slots_.size() - 1;
      size_t at = Place(edge.key, mask);
      while (slots_[at].child != kNone) at = (at + 1) & mask;
      slots_[at] = edge;
    }
    void Grow() {
      std::vector<Edge> old = std::move(slots_);
      slots_.assign(old.empty() ? 64 : old.size() * 2, Edge{});
      for (const Edge& slot : old)
        if (slot.child != kNone) Put(slot);
    }
    std::vector<Edge> slots_;
    size_t used_ = 0;
  };
  EdgeMap children_;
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
  ValueTrie::InsertInBoth(*members.forward, *members.backward, pack, index, data.bytes(), peak);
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
  std::array<uint32_t, 7> candidates{};
  size_t found = 0;
  // A sample ending in zeros ends in every entry that is no longer than the
  // zeros (peak quotient 0 over a zero tail, or an entry of silence).
  uint32_t trailingZeros = 0;
  while (d[d.count - 1 - trailingZeros] == 0) ++trailingZeros;  // stops: the peak is not 0
  if (trailingZeros > 0) {
    const uint64_t zeroBytes = uint64_t{trailingZeros} * W;
    auto it = std::partition_point(members.shortest.begin(), members.shortest.end(),
                                   [&](const auto& s) { return s.first > zeroBytes; });
    if (it != members.shortest.end()) candidates[found++] = it->second;
  }
  static_assert(kMaxMatchQuotient == 2, "walks for each quotient");
  if (members.forward) {
    using Kind = ValueTrie::WalkKind;
    const ValueTrie& forward = *members.forward;
    const ValueTrie& backward = *members.backward;
    // Undivided values, which the tries compare as the bytes they are, and
    // halved ones (none where a value is odd), halved by a shift.
    const SampleValues<W> direct{d, false}, directFromEnd{d, true};
    auto halved = [&](uint32_t k) { return d[k] % 2 == 0 ? d[k] / 2 : kNoValue; };
    auto halvedFromEnd = [&](uint32_t k) { return halved(d.count - 1 - k); };
    // For each quotient f: forward and backward, the sample is f times the
    // entry's first (or last) values, and the entry's peak is among them;
    // tail, the sample ends in f times a shorter entry, whatever its head holds.
    const bool halves = facts.value % 2 == 0;
    auto wholeForward = forward.StartWalk(direct, d.count, Kind::Starting);
    auto wholeBackward = backward.StartWalk(direct, d.count, Kind::Starting);
    auto wholeTail = backward.StartWalk(directFromEnd, d.count, Kind::Ending);
    auto halfForward = forward.StartWalk(halved, d.count, Kind::Starting, halves);
    auto halfBackward = backward.StartWalk(halved, d.count, Kind::Starting, halves);
    auto halfTail = backward.StartWalk(halvedFromEnd, d.count, Kind::Ending);
    ValueTrie::SideBySide(pack, wholeForward, wholeBackward, wholeTail, halfForward, halfBackward, halfTail);
    candidates[found++] = wholeForward.LowestStartingWith(facts.value);
    candidates[found++] = wholeBackward.LowestStartingWith(facts.value);
    candidates[found++] = wholeTail.LowestEndingWithin();
    candidates[found++] = halfForward.LowestStartingWith(facts.value / 2);
    candidates[found++] = halfBackward.LowestStartingWith(facts.value / 2);
    candidates[found++] = halfTail.LowestEndingWithin();
  }
  std::sort(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(found));
  for (size_t k = 0; k < found && candidates[k] != kNone; ++k) {
    if (std::optional<PackMatch> match = Test(pack, sample, channels, bits, candidates[k], facts.value))
      return answer(*match);
  }
  return answer({});
}

}  // namespace zab
