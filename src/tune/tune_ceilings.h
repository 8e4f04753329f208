// What every reader refuses a tune for, decided where the tune is written: a
// writer that hands out a tune the readers refuse has lost the module for a
// user who deletes the original. The ceilings are the readers' own.
#pragma once

#include <cstdint>
#include <span>

#include "format_limits.h"

namespace zab {

class FormatTable;
class SamplePack;

// The readers' ceilings (smaller ones for a test of the arithmetic).
struct ReaderCeilings {
  uint32_t entries = kMaxPackEntries;          // entries a pack may have
  uint64_t rebuilt = kMaxRebuiltModuleBytes;   // a tune's image and named entries, per mention
  uint64_t grown = kMaxPackLoadBytes;          // what one load may expand or decode
};

enum class Ceiling : uint8_t { None, Entries, RebuiltModule, LoadGrowth };

// Which ceiling a tune passes, what it asks for and what the ceiling allows.
struct CeilingExcess {
  Ceiling ceiling = Ceiling::None;
  uint64_t asked = 0;
  uint64_t limit = 0;
  bool passed() const { return ceiling != Ceiling::None; }
};

// Before a module is encoded: a pack of `entries` entries that may take up to
// `newSamples` more, and a module of `moduleBytes` (at least what its tune
// asks for, since every sample's entry is at least as long as the sample and
// every marker adds 4 bytes).
CeilingExcess ModuleCeilingExcess(uint32_t entries, uint32_t newSamples, uint64_t moduleBytes,
                                  const ReaderCeilings& ceilings = {});

// A tune written against `pack`: what the reader asks of it, as it will
// count it. `entriesGrow` when the pack's entries may be stored LZO1X- or
// Vorbis-coded: then every named entry's PCM counts as growth, once each (a
// bound the written pack can only stay under, since its blocks are not made
// yet). None for a tune that does not read as one (`formats` names its
// source format).
CeilingExcess TuneCeilingExcess(const FormatTable& formats, const SamplePack& pack, std::span<const uint8_t> tune,
                                bool entriesGrow, const ReaderCeilings& ceilings = {});

}  // namespace zab
