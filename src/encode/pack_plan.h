// libzab's side of DUL packs: the stored Vorbis streams an appended pack
// keeps, and choosing for each entry of the pack being built how it is
// stored (raw, or Vorbis-coded when that is safe). (The pack header reader
// is pack/pack_header, the entry checks tune/entry_check.)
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
#include "pack/vorbis_floor.h"
#include "convert/tune_layout.h"
#include "zab.h"

namespace zab {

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
  float quality = 0.4f;  // with a floor, the quality the search starts from
  // With a floor, each new entry is coded at the lowest quality from
  // `quality` upward whose PCM keeps at least minSnr dB (see
  // zab::CodeAboveFloor), and stays raw when none does.
  bool floor = false;
  double minSnr = 0;
};

// What the pack's entries became, for the summary, and (from PlanPack) the
// entries themselves.
struct PackPlan {
  std::vector<zab::PackEntry> entries;
  uint32_t vorbisEntries = 0;
  uint32_t keptVorbisEntries = 0;   // an appended pack's Vorbis entries, written again as they were
  uint32_t unpackedEntries = 0;     // an appended pack's Vorbis entries now stored raw (decoded)
  // New entries that might have been coded and stay raw: no quality reaches
  // the floor, or the stream that does would not save a quarter.
  uint32_t belowFloorEntries = 0;
  uint32_t tooLargeEntries = 0;
  // The new entries coded: their qualities' range, and each one's ratio
  // against its own PCM, in index order.
  float lowestQuality = 0;
  float highestQuality = 0;
  std::vector<double> codedSnr;
  // The coding of the new Vorbis entries, in order.
  void CountCoded(float quality, double snr);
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

// The new entries that a plan may code as Vorbis, coded on worker threads
// ahead of the plan, which takes them in index order: at most a few per
// thread (and their PCM within the writers' bytes in flight) are held. The
// pack, the uses and the choice are complete when it is made and stay as
// they are while it lives.
class VorbisAhead {
 public:
  VorbisAhead(const zab::SamplePack& pack, const EntryUse& use, const PackChoice& choice,
              const AppendedPack& appended);
  ~VorbisAhead();
  VorbisAhead(const VorbisAhead&) = delete;
  VorbisAhead& operator=(const VorbisAhead&) = delete;

  // The coding of candidate entry `index`, waited for; std::bad_alloc when
  // a worker ran out of memory for it.
  zab::FloorResult Take(uint32_t index);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The pack entry for cache entry `index`, its PCM left out (the writer takes
// it from the cache), counted into `plan`, its Vorbis stream taken from
// `ahead` when there is one (otherwise coded here):
// - New entries: Vorbis-coded when --vorbis is given, every sample of this
//   batch that refers to the entry is plain signed PCM, the entry is mono,
//   8- or 16-bit and worth coding (above), and, with a floor, some quality
//   from the chosen one upward reaches it; raw otherwise.
// - Entries of an appended pack keep their kind and bytes, except that a
//   Vorbis entry that a sample of this batch which is not plain signed PCM now
//   refers to is stored raw, as the PCM it decodes to (which is what the
//   earlier tunes got from it). Raw entries stay raw: the tunes made earlier
//   that use them are not known here.
// Entries are planned one at a time as they are written, so that no more
// than one entry's Vorbis stream is held; a kept stream is read when its
// entry is planned, and one that cannot be read sets plan.appendedUnread.
zab::PackEntry PlanEntry(const zab::SamplePack& pack, const EntryUse& use, const PackChoice& choice,
                              const AppendedPack& appended, uint32_t index, PackPlan& plan,
                              VorbisAhead* ahead = nullptr);

// Every entry planned at once, PCM included, for a pack made in memory; the
// planning stops at a kept stream that cannot be read (plan.appendedUnread).
PackPlan PlanPack(const zab::SamplePack& pack, const EntryUse& use, const PackChoice& choice,
                  const AppendedPack& appended);

}  // namespace zab
