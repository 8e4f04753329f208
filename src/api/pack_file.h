// libzab's side of DUL packs: reading a pack's header, the stored Vorbis
// streams an appended pack keeps, the checks of pack entries, and choosing
// for each entry of the pack being built how it is stored (raw, or
// Vorbis-coded when that is safe).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pack/sample_pack.h"
#include "stream/byte_stream.h"
#include "pack/pack_writer.h"
#include "convert/tune_layout.h"
#include "zab.h"

namespace zabcli {

// Why a pack's header cannot be read.
enum class PackHeaderFault { None, NotPack, Newer, CutShort };

struct PackHeader {
  uint8_t major = 0;
  uint8_t minor = 0;
  bool scrambled = false;
  bool compressed = false;
  uint32_t count = 0;
};

// False, with `error` saying what is wrong, for bytes that are not a pack of a
// version the library reads.
bool ReadPackHeader(std::span<const uint8_t> bytes, PackHeader& header, std::string& error);
// The same without the words: the version is set whenever the first bytes are there.
PackHeaderFault ReadPackHeaderFault(std::span<const uint8_t> bytes, PackHeader& header);
// The header of the pack the stream reads, from its first bytes (as many as
// the longest header of any version takes); false for one ReadPackHeader refuses.
bool ReadPackHeaderOf(zab::ByteStream& stream, PackHeader& header);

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
// wrong key (zab::SignatureShowsWrongKey). A raw entry whose signature does
// not match is not refused: the head of a Joined sample carries the whole
// sample's signature, and a tune that uses the head as a tail, whole or as a
// prefix cannot show it. The first entry of `indices` (in index order) that
// fails is the one reported. Entries are loaded and checked a few MiB at a
// time; a pack that the load they are checked for (`load`: a tune's, all at
// once; an --append's, a batch at a time) would refuse by its declared sizes
// is unreadable.
EntryCheck CheckEntries(std::span<const uint8_t> packBytes, int32_t passwordSum, std::span<const uint32_t> indices,
                        std::span<const zab::SampleReference> records,
                        zab::SamplePack::LoadKind load = zab::SamplePack::LoadKind::kAtOnce);
// The same, of the pack the stream reads (a file, read a batch of entries at a time).
EntryCheck CheckEntries(zab::ByteStream& stream, int32_t passwordSum, std::span<const uint32_t> indices,
                        std::span<const zab::SampleReference> records,
                        zab::SamplePack::LoadKind load = zab::SamplePack::LoadKind::kAtOnce);
// Under --vorbis an entry is coded only when it is at least this long and its
// Vorbis stream takes at most three quarters of its raw bytes: the Vorbis
// headers alone take a few KiB, and a lossy copy that saves little is not
// worth its loss.
inline constexpr uint32_t kMinVorbisBytes = 2048;
inline constexpr uint32_t kVorbisWorthNumerator = 3;
inline constexpr uint32_t kVorbisWorthDenominator = 4;

// Which cache entries only plain signed PCM samples refer to.
class EntryUse {
 public:
  // Notes the entries the tune's records name (the Joined second entries
  // too) as used by the module sample of the same position, as
  // zab_module_query lists the module's samples.
  void NoteTune(const zab::TuneLayout& tune, std::span<const zab_module_sample> samples);
  bool OnlySignedUsers(uint32_t index) const;
  bool Used(uint32_t index) const;

 private:
  void Note(uint32_t index, bool plainSigned);
  std::vector<uint8_t> state_;  // 0 unused, 1 only signed users, 2 some other user
};

struct PackChoice {
  bool vorbis = false;
  float quality = 0.4f;
};

// What the pack's entries became, for the summary, and (from PlanPack) the
// entries themselves.
struct PackPlan {
  std::vector<zabtools::PackEntry> entries;
  uint32_t vorbisEntries = 0;
  uint32_t keptVorbisEntries = 0;   // an appended pack's Vorbis entries, written again as they were
  uint32_t unpackedEntries = 0;     // an appended pack's Vorbis entries now stored raw (decoded)
  // A kept Vorbis stream could not be read again from the appended pack's
  // file: the pack may not be written (ZAB_E_READ), its entry would be wrong.
  bool appendedUnread = false;
};

// The stored streams of an appended pack's Vorbis entries, expanded and
// unscrambled: --append writes them again as they are, so the tunes made
// earlier keep exactly the samples they had. Of a pack file only where they
// lie is kept, with the file open, and each is read again when its entry is
// written, so a large pack's are never all in memory; of a pack in memory,
// which the host may free after the call, a copy of their blocks as the pack
// stores them (never more than the host's pack), each expanded again when
// its entry is written. Read on one thread at a time.
class AppendedStreams {
 public:
  // Finds the Vorbis entries of the pack in `pack` and reads each stored
  // stream once, one at a time, so that a pack whose streams do not read or
  // expand is refused now. A file stays open when it has any. False for
  // such a pack; then nothing is kept.
  bool Take(std::unique_ptr<zab::ByteStream> pack, int32_t key);
  bool empty() const { return streams_.places.empty(); }
  bool Has(uint32_t index) const { return streams_.Find(index) != nullptr; }
  // The stored stream of Vorbis entry `index` into `out`; false when there
  // is none, or when the file no longer holds what it held when taken (it
  // was changed, cut short or cannot be read).
  bool Stream(uint32_t index, std::vector<uint8_t>& out) const;

 private:
  bool Unchanged() const;

  zab::StoredStreams streams_;
  int32_t key_ = 0;
  std::unique_ptr<zab::ByteStream> file_;  // the pack file's, which the streams are read from
  zab::FileIdentity identity_;             // the file's when taken
  std::map<uint32_t, std::vector<uint8_t>> held_;  // a pack in memory's blocks, as it stores them
};

// What an --append brought into the cache: its first `count` entries, and
// the stored streams of those that were Vorbis-coded.
struct AppendedPack {
  uint32_t count = 0;
  AppendedStreams vorbisStreams;
};

// The pack entry for cache entry `index`, its PCM left out (the writer takes
// it from the cache), counted into `plan`:
// - New entries: Vorbis-coded when --vorbis is given, every sample of this
//   batch that refers to the entry is plain signed PCM, the entry is mono,
//   8- or 16-bit and worth coding (above); raw otherwise.
// - Entries of an appended pack keep their kind and bytes, except that a
//   Vorbis entry that a sample of this batch which is not plain signed PCM now
//   refers to is stored raw, as the PCM it decodes to (which is what the
//   earlier tunes got from it). Raw entries stay raw: the tunes made earlier
//   that use them are not known here.
// Entries are planned one at a time as they are written, so that no more
// than one entry's Vorbis stream is held; a kept stream is read when its
// entry is planned, and one that cannot be read sets plan.appendedUnread.
zabtools::PackEntry PlanEntry(const zab::SamplePack& pack, const EntryUse& use, const PackChoice& choice,
                              const AppendedPack& appended, uint32_t index, PackPlan& plan);

// Every entry planned at once, PCM included, for a pack made in memory; the
// planning stops at a kept stream that cannot be read (plan.appendedUnread).
PackPlan PlanPack(const zab::SamplePack& pack, const EntryUse& use, const PackChoice& choice,
                  const AppendedPack& appended);

}  // namespace zabcli
