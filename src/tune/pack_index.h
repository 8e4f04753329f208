// PackIndex: what FindInPack keeps about the pack cache between searches, so
// that a module sample is compared only with the few entries that can match
// it instead of with every entry of its channel count. The answer is always
// the one the search in index order gives: the lowest index that matches,
// with that entry's transform, parameter and volume.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "pack/sample_pack.h"
#include "tune/sample_match.h"

namespace zab {

// Why the candidates are enough. A mono match scales the entry by the peak
// quotient f, which is 0, 1 or 2 (see MatchPackSample), and needs equality
// value by value:
// - f = 0, or an entry of silence, needs the sample (or the part of it that
//   is compared) to be all zero; such a sample matches every entry of its
//   kind, or every entry no longer than its run of trailing zeros.
// - f = 1 or 2 with a forward or backward match makes the sample f times a
//   stretch of the entry that holds the entry's peak, so the sample's peak is
//   f times the entry's and its first peak lies where the entry's first
//   (forward) or, counted from the end, last (backward) peak lies, with the
//   same values around it.
// - f = 1 or 2 with a tail match makes the sample's end f times the entry, so
//   the entry's last peak, counted from the end, is a place where the sample
//   holds a value larger than every value after it.
// Each entry is filed under its peak, the place of its first and of its last
// peak and the values next to them; a sample looks up the few keys a match
// would need and tests only what it finds there. Stereo entries match only
// identical bytes and are filed under a hash of them.
class PackIndex final : public PackDerivedData {
 public:
  PackIndex();

  // The index of `pack`, made on first use and brought up to date with the
  // entries appended since; the pack drops it when its entries are replaced.
  static PackIndex& Of(const SamplePack& pack);

  // FindInPack's answer for a sample longer than kMinMatchLength bytes.
  PackMatch Find(const SamplePack& pack, std::span<const uint8_t> sample, uint16_t channels, uint16_t bits) const;

  // The lowest index of an entry that holds exactly these bytes with these
  // channels and bits, for a writer that stores every sample once; none when
  // there is none, or the sample is empty. Entries are filed for it from its
  // first use on, so the library's own writer, which never asks, pays nothing.
  std::optional<uint32_t> FindIdentical(const SamplePack& pack, std::span<const uint8_t> sample, uint16_t channels,
                                        uint16_t bits);

  // Number of the pack's entries the index covers.
  uint32_t covered() const { return static_cast<uint32_t>(peaks_.size()); }

 private:
  // Entries filed under one key, in index order, linked through a next array.
  struct Chain {
    uint32_t first;
    uint32_t last;
  };
  // Keys to chains by open addressing. The keys are well-mixed hashes, so
  // their low bits place them, and a look-up is usually one cache line.
  class ChainMap {
   public:
    const Chain* Find(uint64_t key) const;
    // Files `index` under `key`; returns the entry that ended the chain
    // before, or none (0xFFFFFFFF) for a new key.
    uint32_t Append(uint64_t key, uint32_t index);

   private:
    struct Slot {
      uint64_t key = 0;
      Chain chain{0xFFFFFFFFu, 0xFFFFFFFFu};  // first none: an empty slot
    };
    void Grow();
    std::vector<Slot> slots_;
    size_t used_ = 0;
  };

  // The lowest matching index found so far and its match.
  struct Best {
    uint32_t index = 0xFFFFFFFFu;
    PackMatch match;
  };

  // The entries of one channel count and value width that can match at all
  // (they hold data, and mono ones whole values).
  struct Group {
    std::vector<uint32_t> members;  // in index order
    // Entries that are shorter than every entry before them: the lowest
    // index among the entries of at most L bytes is the first one here of at
    // most L bytes. Lengths fall strictly along it.
    std::vector<std::pair<uint32_t, uint32_t>> shortest;  // (length, index)
  };

  void CatchUp(const SamplePack& pack);
  void Add(const PackSample& entry, uint32_t index);
  static void File(ChainMap& map, std::vector<uint32_t>& next, uint64_t key, uint32_t index);
  const Group* GroupOf(uint16_t channels, uint32_t width) const;

  template <uint32_t W>
  PackMatch FindMono(const SamplePack& pack, std::span<const uint8_t> sample, uint16_t channels, uint16_t bits,
                     const Group& members) const;
  PackMatch FindStereo(const SamplePack& pack, std::span<const uint8_t> sample, uint16_t bits) const;
  // Lowers `best` to the first entry of the chain below it that passes the
  // length filter and matches.
  void SearchChain(const SamplePack& pack, const ChainMap& map, const std::vector<uint32_t>& next, uint64_t key,
                   std::span<const uint8_t> sample, uint16_t channels, uint16_t bits, uint32_t samplePeak,
                   bool longerThanSample, Best& best) const;
  std::optional<PackMatch> Test(const SamplePack& pack, std::span<const uint8_t> sample, uint16_t channels,
                                uint16_t bits, uint32_t index, uint32_t samplePeak) const;

  std::vector<uint32_t> peaks_;      // each entry's largest value, by index
  // The next entry under the same key, by the key's kind.
  std::vector<uint32_t> nextFirst_;  // first peak (mono), or bytes (stereo)
  std::vector<uint32_t> nextLast_;   // first peak of the entry read backward
  std::vector<uint32_t> nextTail_;   // last peak, for tail matches
  ChainMap firstPeaks_;
  ChainMap lastPeaks_;
  ChainMap tails_;
  ChainMap stereoBytes_;
  std::vector<uint64_t> tailFilter_;  // bits for the last peak of every entry
  // Every entry by a hash of its bytes, channels and bits, and the number of
  // entries filed there so far.
  ChainMap identical_;
  std::vector<uint32_t> nextIdentical_;
  std::map<uint32_t, Group> groups_;  // by channels and value width
};

}  // namespace zab
