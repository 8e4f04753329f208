// PackIndex: what FindInPack keeps about the pack cache between searches, so
// that a module sample is compared only with the few entries that can match
// it instead of with every entry of its channel count. The answer is always
// the one the search in index order gives: the lowest index that matches,
// with that entry's transform, parameter and volume.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pack/sample_pack.h"
#include "tune/sample_match.h"

namespace zab {

// Why the candidates are exactly the matches. A mono match scales the entry
// by the peak quotient f, which is 0, 1 or 2 (see MatchPackSample), and
// needs equality value by value:
// - f = 0, or an entry of silence, needs the sample (or the part of it that
//   is compared) to be all zero; such a sample matches every entry of its
//   kind, or every entry no longer than its run of trailing zeros.
// - f = 1 or 2 with a forward match makes the sample f times the entry's
//   first values, and the quotient is f only when the entry's peak lies
//   among them: the entry's values start with the sample's divided by f, and
//   its peak is the sample's peak divided by f. A backward match is the same
//   for the entry read from its end.
// - f = 1 or 2 with a tail match makes the entry, read from its end, the
//   sample divided by f read from its end.
// Every mono entry goes into two tries of its values, one read forward and
// one backward. A sample walks the tries along its own values divided by f:
// the lowest entry that starts (or ends) with them and has the right peak is
// kept at the node the walk reaches, and the entries the sample ends with
// are the ones that end at a node on the walk's way. The work is the
// sample's length, however many entries share how much with one another.
// Stereo entries match only identical bytes and are filed under a hash of
// them.
class PackIndex final : public PackDerivedData {
 public:
  PackIndex();
  ~PackIndex() override;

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

  class ValueTrie;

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

  // The entries of one channel count and value width that can match at all
  // (they hold data, and mono ones whole values).
  struct Group {
    Group();
    ~Group();
    Group(Group&&) noexcept;
    std::vector<uint32_t> members;  // in index order
    // Entries that are shorter than every entry before them: the lowest
    // index among the entries of at most L bytes is the first one here of at
    // most L bytes. Lengths fall strictly along it.
    std::vector<std::pair<uint32_t, uint32_t>> shortest;  // (length, index)
    // Mono entries that are not silence, by their values read forward and backward.
    std::unique_ptr<ValueTrie> forward;
    std::unique_ptr<ValueTrie> backward;
  };

  void CatchUp(const SamplePack& pack);
  void Add(const SamplePack& pack, uint32_t index);
  const Group* GroupOf(uint16_t channels, uint32_t width) const;

  template <uint32_t W>
  PackMatch FindMono(const SamplePack& pack, std::span<const uint8_t> sample, uint16_t channels, uint16_t bits,
                     const Group& members) const;
  PackMatch FindStereo(const SamplePack& pack, std::span<const uint8_t> sample, uint16_t bits) const;
  std::optional<PackMatch> Test(const SamplePack& pack, std::span<const uint8_t> sample, uint16_t channels,
                                uint16_t bits, uint32_t index, uint32_t samplePeak) const;

  std::vector<uint32_t> peaks_;       // each entry's largest value, by index
  std::vector<uint32_t> nextStereo_;  // the next stereo entry with the same bytes
  ChainMap stereoBytes_;
  // Every entry by a hash of its bytes, channels and bits, and the number of
  // entries filed there so far.
  ChainMap identical_;
  std::vector<uint32_t> nextIdentical_;
  std::map<uint32_t, Group> groups_;  // by channels and value width
};

}  // namespace zab
