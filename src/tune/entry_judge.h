// What the entries a tune load brought in show about the key they were
// unscrambled with and about damage, judged only by what they can prove: a
// tune is never refused for a mismatch that an intact pack can give.
//
// A raw entry's signature proves little on its own: the head of a Joined
// sample carries the whole sample's signature, and other tunes use the same
// entry as a tail, whole, or as a prefix. So a mismatch is never taken for
// damage. A wrong key (or none for a scrambled pack) shifts every stored byte
// by one constant: when no examined entry matches its signature as loaded but
// one matches once its bytes are shifted back, the key is wrong. A Vorbis
// entry's stream starts with the Ogg magic, shifted by a wrong key, and a
// stream that starts as neither, or an LZO1X block that does not expand, is
// damage the pack shows on its own.
#pragma once

#include <cstdint>
#include <span>

#include "tune/tune_format.h"

namespace zab {

class SamplePack;

enum class EntryVerdict : uint8_t {
  Sound,     // nothing proves the entries wrong
  WrongKey,  // the pack is scrambled and was read with a wrong key, or none
  Damaged,   // an entry's stored stream is damaged (does not expand, is no Vorbis stream that decodes)
};

struct EntryJudgement {
  EntryVerdict verdict = EntryVerdict::Sound;
  uint32_t entry = 0;  // the entry that showed it
};

// Judges the entries of `wanted` that the last load of `pack` gave data to,
// with the records of the tune they were loaded for (its Joined heads are checked through the
// sample they rebuild). The key is judged only for a scrambled pack, on a
// few of its smallest raw entries, so the cost is that of a few signatures
// of short samples; a pack that is not scrambled costs nothing.
EntryJudgement JudgeLoadedEntries(const SamplePack& pack, std::span<const uint32_t> wanted,
                                  std::span<const SampleReference> records);

// The key judgement alone, of the entries of `loaded` that hold data; true,
// with `entry` the one that shows it, when the key is shown wrong.
bool SignatureShowsWrongKey(const SamplePack& pack, std::span<const uint32_t> loaded,
                            std::span<const SampleReference> records, uint32_t& entry);

// What the signature of raw PCM is, over whole frames as the handlers count them.
bool SignatureMatches(std::span<const uint8_t> pcm, uint16_t channels, uint16_t bits,
                      std::span<const uint8_t, kSignatureBytes> stored);

}  // namespace zab
