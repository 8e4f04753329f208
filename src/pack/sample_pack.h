// SamplePack: the pack cache. A tune load clears it and fills it selectively
// from a DUL pack (only the entries the tune names get their data); the tune
// writer matches module samples against it and appends the ones it lacks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format_limits.h"
#include "pack/pack_format.h"
#include "stream/byte_stream.h"

namespace zab {

class ByteSource;
class ByteStream;
class EntrySpool;
class SharedPack;

struct PackSample {
  // The entry's PCM; empty for an entry that was not loaded (or is empty),
  // and for one whose PCM is in the pack's spool (SamplePack::Data reads
  // both).
  std::vector<uint8_t> data;
  std::array<char, kSignatureBytes + 1> signature{};  // 30 bytes and a NUL
  uint16_t channels = 0;
  uint16_t bits = 0;
  uint8_t kind = 0;         // 0 raw, non-zero Vorbis-coded (an empty entry holds 0)
  uint32_t storedSize = 0;  // sample length in bytes; for a skipped Vorbis entry its stream length
  uint32_t fileSize = 0;    // bytes the data occupies in the pack file
  std::array<char, kNameChars + 1> name{};
  uint32_t rate = 0;
  // Where the spool holds the PCM, and its length; kInMemory: in `data`.
  static constexpr uint64_t kInMemory = ~uint64_t{0};
  uint64_t spoolOffset = kInMemory;
  uint32_t spooledLength = 0;

  bool spooled() const { return spoolOffset != kInMemory; }
  uint32_t length() const { return spooled() ? spooledLength : static_cast<uint32_t>(data.size()); }
  std::string_view Name() const { return std::string_view(name.data()); }
  std::span<const uint8_t, kSignatureBytes> Signature() const {
    return std::span<const uint8_t, kSignatureBytes>(reinterpret_cast<const uint8_t*>(signature.data()),
                                                     kSignatureBytes);
  }
};

// An entry's PCM, valid for as long as the view lives, wherever the pack
// keeps it: a span of the entry's own data, or bytes read from the spool
// that the view holds.
class EntryBytes {
 public:
  EntryBytes() = default;
  explicit EntryBytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  explicit EntryBytes(std::shared_ptr<const std::vector<uint8_t>> held) : held_(std::move(held)), bytes_(*held_) {}

  std::span<const uint8_t> bytes() const { return bytes_; }
  // A view of the entry's own data, not bytes the view holds.
  bool borrowed() const { return held_ == nullptr; }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::shared_ptr<const std::vector<uint8_t>> held_;
  std::span<const uint8_t> bytes_;
};

// Where an entry's PCM lies, for a reader on another thread while the pack
// goes on growing: the entry's own buffer (which stays where it is when the
// cache's entries move), or a stretch of the spool's file.
struct EntryPlace {
  std::span<const uint8_t> memory;
  const EntrySpool* spool = nullptr;
  uint64_t offset = 0;
  uint32_t spooledLength = 0;
  // A spooled entry's PCM as the spool held it in memory when it was placed
  // (see SamplePack::Held), which spares reading it back.
  std::shared_ptr<const std::vector<uint8_t>> held;

  uint64_t length() const { return spool != nullptr ? spooledLength : memory.size(); }
  // A spooled entry's PCM, read into `out` unless it is held; `pcm` is set
  // to it (for one in memory, to `memory`). 0, or the errno of a read that
  // failed (EIO: the file ended first). Safe on any thread.
  int Read(std::vector<uint8_t>& out, std::span<const uint8_t>& pcm) const;
};

// Where the stored stream of a Vorbis-coded entry lies in its pack, for a
// caller that reads the streams themselves, one at a time (an appended
// pack's are written again as they are).
struct StoredStreamPlace {
  uint32_t index = 0;       // the entry
  uint32_t offset = 0;      // its data in the pack
  uint32_t fileSize = 0;    // bytes there
  uint32_t storedSize = 0;  // bytes of the stream they hold (expanded)
};

// A pack's Vorbis-coded entries, in index order, and how their streams are stored.
struct StoredStreams {
  bool compressed = false;  // each an LZO1X block
  bool scrambled = false;   // shifted by the password's key
  std::vector<StoredStreamPlace> places;

  // The place of entry `index`, or none when it is no Vorbis entry.
  const StoredStreamPlace* Find(uint32_t index) const;
};

enum class StoredStreamRead {
  Ok,
  Unread,    // its bytes are not there to read (a pack cut short, a file that shrank)
  NoExpand,  // its LZO1X block does not expand to its stored size, or that is beyond what it could expand to
};

// What a load saw wrong with a wanted entry's stored stream. The entry's
// data is then zeros of its length; the tune reader refuses to rebuild from it.
enum class EntryFaultKind : uint8_t {
  None,
  NoExpand,   // its LZO1X block does not expand to its stored size
  NotVorbis,  // a Vorbis entry's stream does not start as Ogg, or does not decode
  Shifted,    // a Vorbis entry's stream starts as Ogg shifted by `shift`: the key is wrong (or missing)
};

struct EntryFault {
  EntryFaultKind kind = EntryFaultKind::None;
  uint8_t shift = 0;  // for Shifted: what each byte is above what the right key gives
};

struct EntryFaultRecord {
  uint32_t index = 0;
  EntryFault fault;
};

// Which pack a load read, as far as telling it from another one goes: a
// file by its identity, memory by where its bytes lie and how many there
// are, a shared pack by its walk.
struct PackSource {
  bool isFile = false;
  FileIdentity identity;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t sharedSerial = 0;  // a shared pack's walk, which no other shares
  bool operator==(const PackSource&) const = default;
};

// The packs whose key has been shown right (see zab::JudgeLoadedEntries), so
// that the proof, which costs a few hundred signatures of one short entry, is
// made once per pack and key. A memory pack is told by its place: whoever
// replaces the bytes there (closes a container, takes another pack) forgets
// the proofs.
class KeyProofs {
 public:
  bool Holds(const PackSource& source, int32_t key) const;
  void Add(const PackSource& source, int32_t key);
  void Clear() { proofs_.clear(); }
  void ForgetMemory() { std::erase_if(proofs_, [](const Proof& p) { return !p.source.isFile; }); }

 private:
  struct Proof {
    PackSource source;
    int32_t key = 0;
  };
  static constexpr size_t kKept = 8;
  std::vector<Proof> proofs_;  // the most recent last
};

// What the matching code derives from the entries and keeps between
// searches (the pack index). The pack drops it whenever its entries are
// replaced or dropped; entries appended since it was made are added by its
// user on its next use.
class PackDerivedData {
 public:
  virtual ~PackDerivedData() = default;
};

// What a load of every entry may hold in memory at once, and write to the
// spool in all (see SamplePack::LoadEveryEntry): the named limits, or
// smaller ones for a test.
struct PackLoadCeilings {
  uint64_t held = kMaxPackLoadBytes;
  uint64_t spooled = kMaxSpooledLoadBytes;
};

class SamplePack {
 public:
  SamplePack();
  SamplePack(const SamplePack&) = delete;
  SamplePack& operator=(const SamplePack&) = delete;

  // The key is the password sum's remainder by kPackKeyModulus, with the sign
  // of the sum; 0 means no key.
  void SetKey(int32_t passwordSum);
  int32_t key() const { return key_; }
  static int32_t KeyFromSum(int32_t passwordSum) { return passwordSum % kPackKeyModulus; }

  // Reads a pack from the stream's first byte, giving data only to the
  // entries named in `wanted`; the others keep their attributes, and their
  // data is never read. On success the pack's entries replace the cache's.
  // 0 on success; 1, with the cache left exactly as it was, for a bad header,
  // more than kMaxPackEntries entries, a pack whose counts or sizes run past
  // its data, a wanted entry whose stored size is beyond what its LZO1X
  // block could expand to, or wanted entries declaring more than
  // kMaxPackLoadBytes beyond their bytes in the pack (expanded or decoded).
  // A wanted entry whose LZO1X block fails to expand, or expands to another
  // length than its stored size, holds stored-size zero bytes (not
  // descrambled). A Vorbis entry's PCM is cut or zero-padded to exactly its
  // recorded length. The stream stays the caller's.
  // The declared lengths of the wanted entries (stored size, or PCM length
  // for a Vorbis entry), counted once per mention in `wanted`, may not add up
  // past `wantedCeiling` either: the load fails (1) before anything of them
  // is read, expanded or decoded.
  // The walked directory of a file's pack (every entry's attributes and
  // where its data lies) is kept, keyed by the file's identity, so that the
  // next load of the same unchanged file reads only the wanted entries.
  // The data of the entries loaded from it is kept with it too, up to
  // kKeptDataCeiling bytes over all kept packs, and handed out again to a
  // later load of the same file that wants those entries (with the same key),
  // without reading, expanding or decoding them again. Kept data is no part
  // of the cache's contents: an entry the load does not want holds none.
  int32_t LoadStream(ByteStream& stream, std::span<const uint32_t> wanted, uint64_t wantedCeiling = kNoCeiling);
  // Loads every entry of the pack in the stream, data included, walking its
  // directory once and reading the data a batch of about `batchBytes` at a
  // time, each batch moved into the spool (SpoolTo) before the next is read,
  // so that a spooled cache never holds much more than one batch. Results
  // are LoadStream's with every entry wanted; its checks on the declared
  // sizes are made before anything is read, and depend on where the entries
  // go (see FitsLoad): without a spool they all stay in memory, so their
  // growth over all of them must be within `ceilings.held`; with one, each
  // entry's growth must be, and what they hold once loaded, over all of
  // them, within `ceilings.spooled`. The load also fails once the entries
  // that the spool did not take (it takes no more: a full disk) hold more
  // than `ceilings.held` in memory. On failure (1) the cache is left empty,
  // as Clear leaves it, whatever it held.
  int32_t LoadEveryEntry(ByteStream& stream, uint64_t batchBytes = kLoadBatchBytes,
                         const PackLoadCeilings& ceilings = {});
  static constexpr uint64_t kLoadBatchBytes = uint64_t{4} << 20;
  // How the entries are loaded: all at once (LoadStream), or a batch at a
  // time (LoadEveryEntry of the wanted entries) into a cache without a
  // spool, or with one.
  enum class LoadKind : uint8_t { kAtOnce, kBatched, kSpooled };
  // 0 when such a load of `wanted` would pass every check it makes on the
  // sizes the pack declares, before it reads the wanted entries' data, 1
  // when it would fail; nothing of the cache changes. `lengths`, when given,
  // gets what each entry of `wanted` holds once loaded as the pack declares
  // it (its stored size, a Vorbis entry's PCM length; 0 past the pack's
  // entries), as of a successful walk. For a caller loading the entries a
  // few at a time.
  static int32_t FitsLoad(ByteStream& stream, std::span<const uint32_t> wanted, LoadKind kind,
                          std::vector<uint64_t>* lengths = nullptr);
  // Every entry's attributes, as a load that wants none leaves them, and in
  // `lengths` what each holds once loaded as the pack declares it: its
  // stored size, or a Vorbis entry's PCM length, which a load cuts or pads
  // the decoded PCM to. From the walk alone: no entry's data is read,
  // expanded or decoded, so the pack's size once loaded does not matter, and
  // nothing is kept for later loads. False for a pack the walk refuses (a
  // bad header, more than kMaxPackEntries entries, counts or sizes running
  // past its data). An LZO1X block is not looked at, so one that could not
  // expand to the stored size its entry declares passes.
  static bool WalkEntries(ByteStream& stream, std::vector<PackSample>& attributes, std::vector<uint32_t>& lengths);
  // Where each entry of the pack in the stream begins (its first field),
  // and, as the last of `starts`, where the entries end; `kinds` gets each
  // entry's kind (kKindRaw for raw and empty entries, else Vorbis-coded).
  // From the walk alone; false, with both empty, for a pack it refuses.
  static bool EntryExtents(ByteStream& stream, std::vector<uint32_t>& starts, std::vector<uint8_t>& kinds);
  // Every Vorbis-coded entry of the pack in the stream and where its stored
  // stream lies; false for a pack LoadStream refuses before reading any data.
  static bool FindStoredStreams(ByteStream& stream, StoredStreams& found);
  // The stored stream at `place` of the pack in the stream, as `streams`
  // stores it, read through the bounded reader: LZO1X-expanded (refused past
  // what its block could expand to, or growing by more than
  // kMaxPackLoadBytes, as loads refuse it) and descrambled with `key` (as
  // key() holds it; 0: none). `out` is empty on failure.
  static StoredStreamRead ReadStoredStream(ByteStream& stream, const StoredStreams& streams,
                                           const StoredStreamPlace& place, int32_t key, std::vector<uint8_t>& out);
  // LoadStream's load from a pack walked once and shared (see SharedPack):
  // the walk is not made again. The cache copies the shared directory the
  // first time it loads from it and keeps that copy, with the data of the
  // entries it loaded, as it keeps a file's. 1 also when the pack's file
  // changed since it was walked.
  int32_t LoadShared(const SharedPack& shared, std::span<const uint32_t> wanted,
                     uint64_t wantedCeiling = kNoCeiling);
  // Drops the copy of the shared pack's walk the cache keeps, and the data
  // kept with it (a container that closes: nothing will load from it again).
  void ForgetWalk(const SharedPack& shared);
  // 1 when the file cannot be opened, else LoadStream's result.
  int32_t LoadFile(const std::string& path, std::span<const uint32_t> wanted, uint64_t wantedCeiling = kNoCeiling);
  static constexpr uint64_t kNoCeiling = ~uint64_t{0};

  // 1 and no change when nothing is loaded; otherwise drops every entry.
  // The key and the scrambled flag stay.
  int32_t Clear();

  // The entry's storedSize, or 0xFFFFFFFF for an index not below count().
  uint32_t StoredSize(uint32_t index) const;

  // From now on the PCM of every entry is kept in a file without a name in
  // `folder` (see EntrySpool), not in memory: the entries held so far move
  // there, and entries appended later go there as they come. False, with
  // nothing changed, when no such file can be made. A pack loaded or
  // cleared later keeps the spool for the entries appended after it.
  // It holds up to `heldCeiling` bytes of the entries read most recently
  // (or appended) in memory, since matching reads the same few again and again.
  bool SpoolTo(const std::string& folder, uint64_t heldCeiling = kSpoolHeldCeiling);
  static constexpr uint64_t kSpoolHeldCeiling = uint64_t{8} << 20;
  // Moves the PCM of the entries that hold theirs in memory into the spool,
  // when there is one (a pack loaded after SpoolTo).
  void SpoolHeldEntries();
  // True once a spool read failed: the entries, and whatever was matched
  // against them since, cannot be trusted. spoolError() is the errno of the
  // first failure (0: none). A spool write that fails is no failure: the
  // spool takes no more, and that entry and every later one stay in memory.
  bool spoolFailed() const { return spoolError() != 0; }
  int spoolError() const;
  EntrySpool* spool() const { return spool_.get(); }

  // The entry's PCM, from memory or from the spool; empty for an index not
  // below count(). A spool read that fails gives zeros of the entry's
  // length, and spoolFailed() says so.
  EntryBytes Data(uint32_t index) const;
  // Where the entry's PCM lies, for a reader on another thread (see EntryPlace).
  EntryPlace Place(uint32_t index) const;
  // The PCM the spool holds in memory for a spooled entry, or none.
  std::shared_ptr<const std::vector<uint8_t>> Held(uint32_t index) const;

  // Adds an entry holding a copy of `data`; returns its index.
  uint32_t Append(std::span<const uint8_t> data, uint16_t channels, uint16_t bits, uint8_t kind,
                  uint32_t rate, std::span<const uint8_t> signature);
  // Sets an entry's name to at most 26 characters of `text`.
  void SetName(uint32_t index, std::string_view text);

  uint32_t count() const { return static_cast<uint32_t>(entries_.size()); }
  const PackSample& entry(uint32_t index) const { return entries_[index]; }
  const std::vector<PackSample>& entries() const { return entries_; }
  bool loaded() const { return loaded_; }
  uint8_t scrambled() const { return scrambled_; }
  // The wanted entries of the last load (or of the batches of the last
  // LoadEveryEntry) whose stored streams were faulty. Such an
  // entry's data is never kept for a later load.
  std::span<const EntryFaultRecord> loadFaults() const { return faults_; }
  // The pack the last LoadStream read.
  const PackSource& source() const { return source_; }
  // The proofs of keys shown right: the cache's own, or the ones given
  // (a caller that makes a cache per call keeps them longer; null: the own).
  KeyProofs& keyProofs() const { return proofsFrom_ != nullptr ? *proofsFrom_ : proofs_; }
  void UseKeyProofs(KeyProofs* proofs) { proofsFrom_ = proofs; }
  // How many packs' directories are kept for the next loads.
  uint32_t cachedDirectories() const { return static_cast<uint32_t>(directories_.size()); }
  // Bytes of entry data kept for the next loads, the lent entries' included.
  uint64_t keptDataBytes() const { return heldBytes_; }
  // Kept data is dropped past this, the least recently used packs' first.
  static constexpr uint64_t kKeptDataCeiling = uint64_t{64} << 20;
  // Lowers (or raises) that ceiling for this cache, dropping what is past it
  // now. A caller that reads each entry once, as a check of a whole pack a
  // batch at a time does, keeps none: what it held would only be memory.
  void SetKeptDataCeiling(uint64_t bytes);

  // Searches keep their index here; it is no part of the pack's contents.
  PackDerivedData* derivedData() const { return derived_.get(); }
  void SetDerivedData(std::unique_ptr<PackDerivedData> data) const { derived_ = std::move(data); }

  ~SamplePack();

 private:
  friend class SharedPack;
  struct Directory;
  struct LoadedEntry;

  bool LoadFromDirectory(ByteStream& stream, Directory& directory, std::span<const uint32_t> wanted,
                         uint64_t wantedCeiling, std::vector<LoadedEntry>& loaded,
                         uint64_t grownCeiling = kMaxPackLoadBytes) const;
  void TakeEntries(Directory& directory, bool keep, std::vector<LoadedEntry>& loaded);
  static bool WithinLoadLimits(const Directory& directory, std::span<const uint32_t> wanted, uint64_t wantedCeiling,
                               std::vector<uint32_t>& indices, uint64_t grownCeiling = kMaxPackLoadBytes);
  static bool WithinBatchedLoadLimits(const Directory& directory, std::span<const uint32_t> indices, bool spooled,
                                      const PackLoadCeilings& ceilings);
  static bool WalkInto(ByteStream& stream, Directory& directory, std::vector<uint32_t>* starts = nullptr);
  bool LoadInBatches(ByteStream& stream, Directory& directory, std::span<const uint32_t> every, uint64_t batchBytes,
                     uint64_t heldCeiling);
  void ReturnLentEntries();
  bool Faulty(uint32_t index) const;
  void KeepLentEntries();
  bool Holds(const Directory& directory, uint32_t index, int32_t descrambleKey) const;
  void TrimKeptData();
  uint64_t LentBytes() const;
  Directory* FindDirectory(const std::string& path, const FileIdentity& identity);
  Directory* FindShared(uint64_t serial);
  Directory* KeepDirectory(std::unique_ptr<Directory>& directory);
  void DropDirectory(size_t at);

  uint8_t scrambled_ = 0;
  int32_t key_ = 0;
  bool loaded_ = false;
  std::vector<PackSample> entries_;
  mutable std::unique_ptr<PackDerivedData> derived_;
  std::unique_ptr<EntrySpool> spool_;
  // Directories of file packs, least recently used first. While the cache's
  // entries are a kept directory's attributes, they are lent out of it: the
  // directory gets them back, their data dropped, when they are replaced or
  // cleared, so a warm load costs nothing per entry it does not want.
  std::vector<std::unique_ptr<Directory>> directories_;
  Directory* lentFrom_ = nullptr;
  std::vector<uint32_t> filled_;  // the lent entries that were given data
  std::vector<EntryFaultRecord> faults_;
  PackSource source_;
  mutable KeyProofs proofs_;
  KeyProofs* proofsFrom_ = nullptr;
  uint64_t heldBytes_ = 0;        // kept data of every directory, and the lent entries' data
  uint64_t keptDataCeiling_ = kKeptDataCeiling;
};

// A pack walked once and read-only from then on: its bytes (a ByteSource)
// and its directory (every entry's attributes and where its data lies). Any
// number of caches on any number of threads load from it at once
// (SamplePack::LoadShared); nothing in it changes after the walk.
class SharedPack {
 public:
  // None for a pack the walk refuses (LoadStream's header, count and size
  // checks); a wanted-none load of it would succeed.
  static std::shared_ptr<const SharedPack> Walk(std::shared_ptr<const ByteSource> source);
  ~SharedPack();
  SharedPack(const SharedPack&) = delete;
  SharedPack& operator=(const SharedPack&) = delete;

  const std::shared_ptr<const ByteSource>& source() const { return source_; }
  uint32_t count() const;
  uint8_t scrambled() const;
  // What entry `index` holds once loaded as the pack declares it (its stored
  // size, a Vorbis entry's PCM length); 0 past the entries.
  uint64_t DeclaredLength(uint32_t index) const;
  // False once a file source's file is no longer the one walked.
  bool Unchanged() const;

 private:
  SharedPack();
  friend class SamplePack;
  std::shared_ptr<const ByteSource> source_;
  std::unique_ptr<SamplePack::Directory> directory_;
  uint64_t serial_ = 0;  // tells this walk from every other one in the process
  bool isFile_ = false;
};

}  // namespace zab
