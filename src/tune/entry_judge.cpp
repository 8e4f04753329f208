// The judgement of loaded entries: faults the loader saw, and the key.
#include "tune/entry_judge.h"

#include <algorithm>
#include <array>
#include <vector>

#include "pack/sample_pack.h"
#include "tune/sample_match.h"

namespace zab {

namespace {

// The key is judged on at most this many of the smallest raw entries; with
// the right key the first that matches usually proves it, and the proof is
// kept for the pack (KeyProofs), so later loads judge nothing.
constexpr size_t kExaminedEntries = 8;
// Entries that match as loaded on which a proof of the key is tried.
constexpr size_t kProofsTried = 4;
// Bytes of entries examined, past the first; the shift test runs on the
// smallest entry that does not match, when it is no longer than this.
constexpr uint64_t kExaminedBytes = uint64_t{1} << 20;
constexpr size_t kShiftTestBytes = size_t{256} << 10;

uint32_t FramesOf(size_t length, uint16_t channels, uint16_t bits) {
  const size_t frameBytes = size_t{bits == 16 ? 2u : 1u} * std::max<uint16_t>(channels, 1);
  return static_cast<uint32_t>(length / frameBytes);
}

// A signature whose walk saw only values at the sample's extremes or
// unchanged ones (every slot 0xFF, 0xFF ^ 0x24, or 0) holds nothing that a
// shift of every value changes: it proves no key.
bool Informative(std::span<const uint8_t> signature) {
  return std::any_of(signature.begin(), signature.end(), [](uint8_t b) { return b != 0xFF && b != 0xDB && b != 0; });
}

// True when a Joined record of the tune rebuilds a sample from the head
// `index` whose signature is the one the head carries.
bool JoinedMatches(const SamplePack& pack, uint32_t index, std::span<const SampleReference> records, bool& isHead) {
  const PackSample& entry = pack.entry(index);
  isHead = false;
  for (const SampleReference& r : records) {
    if (r.packIndex != index || r.transform != SampleTransform::Joined) continue;
    isHead = true;
    SampleBuffer whole;
    if (ConvertPackSample(pack, index, r.transform, r.parameter, r.volume, whole) != 0) continue;
    if (SignatureMatches(whole.data, entry.channels, entry.bits, entry.Signature())) return true;
  }
  return false;
}

// The layouts (channels, bits) an entry's signature may have been computed
// with: its own, or, for a pack before 1.26 that records neither, each one
// a module sample can have.
struct Layout {
  uint16_t channels;
  uint16_t bits;
};

std::vector<Layout> LayoutsOf(const PackSample& entry) {
  if (entry.bits != 0) return {{entry.channels, entry.bits}};
  return {{1, 8}, {1, 16}, {2, 8}, {2, 16}};
}

bool MatchesAsLoaded(std::span<const uint8_t> data, const PackSample& entry) {
  for (const Layout& l : LayoutsOf(entry))
    if (SignatureMatches(data, l.channels, l.bits, entry.Signature())) return true;
  return false;
}

// Which shifts of every byte, 1 to 255, make the bytes match the signature
// they carry under one of its layouts (with `informative`, only where that
// signature is informative).
std::vector<bool> ShiftsThatMatch(std::span<const uint8_t> data, const PackSample& entry, bool informative = false) {
  std::vector<bool> matching(256, false);
  std::vector<uint8_t> shifted(data.size());
  const std::vector<Layout> layouts = LayoutsOf(entry);
  for (uint32_t shift = 1; shift < 256; ++shift) {
    for (size_t i = 0; i < data.size(); ++i) shifted[i] = static_cast<uint8_t>(data[i] + shift);
    for (const Layout& l : layouts) {
      const auto signature = ComputeSignature(shifted, l.channels, l.bits, FramesOf(data.size(), l.channels, l.bits));
      if (std::equal(signature.begin(), signature.end(), entry.Signature().begin()) &&
          (!informative || Informative(signature))) {
        matching[shift] = true;
        break;
      }
    }
  }
  return matching;
}

bool Faulty(const SamplePack& pack, uint32_t index) {
  const auto faults = pack.loadFaults();
  return std::any_of(faults.begin(), faults.end(), [&](const EntryFaultRecord& r) { return r.index == index; });
}

}  // namespace

bool SignatureMatches(std::span<const uint8_t> pcm, uint16_t channels, uint16_t bits,
                      std::span<const uint8_t, kSignatureBytes> stored) {
  const auto computed = ComputeSignature(pcm, channels, bits, FramesOf(pcm.size(), channels, bits));
  return std::equal(computed.begin(), computed.end(), stored.begin());
}

bool SignatureShowsWrongKey(const SamplePack& pack, std::span<const uint32_t> loaded,
                            std::span<const SampleReference> records, uint32_t& shownBy) {
  if (pack.scrambled() == 0 || pack.keyProofs().Holds(pack.source(), pack.key())) return false;
  // The smallest raw entries that hold data, each once.
  std::vector<uint32_t> candidates;
  for (uint32_t index : loaded)
    if (index < pack.count() && pack.entry(index).kind == kKindRaw && pack.entry(index).length() > 0 &&
        !Faulty(pack, index))
      candidates.push_back(index);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](uint32_t a, uint32_t b) { return pack.entry(a).length() < pack.entry(b).length(); });
  // An entry that matches as loaded, and under no other shift, proves the
  // key. One that matches under some other shifts too (its signature does
  // not see them) proves only that the key is right or one of those; a few
  // such entries with no such shift in common prove it too.
  std::vector<std::vector<bool>> alsoMatching;  // per matching entry: which shifts match too
  size_t examined = 0, proofsTried = 0;
  uint64_t bytes = 0;
  bool haveSuspect = false;
  uint32_t suspect = 0;  // the smallest entry that matches neither as loaded nor through this tune
  for (uint32_t index : candidates) {
    if (examined == kExaminedEntries || (examined > 0 && bytes > kExaminedBytes)) break;
    ++examined;
    const PackSample& entry = pack.entry(index);
    const EntryBytes data = pack.Data(index);
    bytes += data.size();
    bool isHead = false;
    if (MatchesAsLoaded(data.bytes(), entry)) {
      if (proofsTried == kProofsTried || data.size() > kShiftTestBytes) continue;
      ++proofsTried;
      alsoMatching.push_back(ShiftsThatMatch(data.bytes(), entry));
      // A key wrong by any shift would leave every entry that matches as
      // loaded matching under the one shift that undoes it: when no shift
      // is common to all of them, the key is right.
      bool common = false;
      for (uint32_t shift = 1; shift < 256 && !common; ++shift)
        common = std::all_of(alsoMatching.begin(), alsoMatching.end(),
                             [&](const std::vector<bool>& m) { return m[shift]; });
      if (!common) {
        pack.keyProofs().Add(pack.source(), pack.key());
        return false;
      }
    } else if (JoinedMatches(pack, index, records, isHead)) {
      // Through its Joined sample only: speaks for the key, proves nothing.
    } else if (!isHead && !haveSuspect && data.size() <= kShiftTestBytes) {
      haveSuspect = true;
      suspect = index;
    }
  }
  if (!haveSuspect) return false;
  // The key is wrong when a shift makes the suspect match, with an
  // informative signature, and every entry that matched as loaded matches
  // under that shift too.
  const std::vector<bool> shifts = ShiftsThatMatch(pack.Data(suspect).bytes(), pack.entry(suspect), true);
  for (uint32_t shift = 1; shift < 256; ++shift) {
    if (!shifts[shift]) continue;
    if (std::all_of(alsoMatching.begin(), alsoMatching.end(), [&](const std::vector<bool>& m) { return m[shift]; })) {
      shownBy = suspect;
      return true;
    }
  }
  return false;
}

EntryJudgement JudgeLoadedEntries(const SamplePack& pack, std::span<const uint32_t> wanted,
                                  std::span<const SampleReference> records) {
  EntryJudgement damage;
  for (const EntryFaultRecord& r : pack.loadFaults()) {
    if (r.fault.kind == EntryFaultKind::Shifted) return {EntryVerdict::WrongKey, r.index};
    if (damage.verdict == EntryVerdict::Sound || r.index < damage.entry) damage = {EntryVerdict::Damaged, r.index};
  }
  // A wrong key shows on raw entries too; damage waits until it does not.
  uint32_t entry = 0;
  if (SignatureShowsWrongKey(pack, wanted, records, entry)) return {EntryVerdict::WrongKey, entry};
  return damage;
}

}  // namespace zab
