// The checks of pack entries made before anything is rebuilt from them (or
// before a pack is grown): each stored stream expands, each Vorbis entry
// decodes, and the smallest raw entries show no wrong key. Beside the
// judgement of entries (entry_judge) they use.
#pragma once

#include <cstdint>
#include <span>

#include "pack/sample_pack.h"
#include "tune/tune_format.h"
#include "stream/byte_stream.h"

namespace zab {

// What a check of pack entries found.
enum class EntryProblem {
  None,
  PackUnreadable,  // the pack cannot be loaded
  Missing,         // `entry` is past the pack's `packEntries`
  Signature,       // no longer found: a mismatch alone proves nothing
  WrongKey,        // entry `entry` shows the pack read with a wrong key, or none
  NotVorbis,       // Vorbis entry `entry` is no Ogg Vorbis stream that decodes
  NoExpand,        // the stored stream of entry `entry` does not LZO1X-expand
  PackCutShort,    // the pack ends inside its entries
};

struct EntryCheck {
  EntryProblem problem = EntryProblem::None;
  uint32_t entry = 0;
  uint32_t packEntries = 0;
};

// Integrity of pack entries, checked before anything is rebuilt from them:
// each stored stream must LZO1X-expand, each Vorbis entry must be an Ogg
// Vorbis stream that decodes, and the smallest raw entries must not show a
// wrong key (SignatureShowsWrongKey). A raw entry whose signature does
// not match is not refused: the head of a Joined sample carries the whole
// sample's signature, and a tune that uses the head as a tail, whole or as a
// prefix cannot show it. The first entry of `indices` (in index order) that
// fails is the one reported. Entries are loaded and checked a few MiB at a
// time; a pack that the load they are checked for (`load`: a tune's, all at
// once; an --append's, a batch at a time) would refuse by its declared sizes
// is unreadable.
EntryCheck CheckEntries(std::span<const uint8_t> packBytes, int32_t passwordSum, std::span<const uint32_t> indices,
                        std::span<const SampleReference> records,
                        SamplePack::LoadKind load = SamplePack::LoadKind::kAtOnce);
// The same, of the pack the stream reads (a file, read a batch of entries at a time).
EntryCheck CheckEntries(ByteStream& stream, int32_t passwordSum, std::span<const uint32_t> indices,
                        std::span<const SampleReference> records,
                        SamplePack::LoadKind load = SamplePack::LoadKind::kAtOnce);

}  // namespace zab
