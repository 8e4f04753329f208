// The pack cache's own operations and the DUL pack loader. A load walks the
// pack's fixed fields once into a directory (attributes, and where each
// entry's data lies), then reads only the wanted entries' data, in file
// order, neighbours in one read. A file's directory is kept for the next
// load of the same unchanged file, which then skips the walk, and so is the
// data its loads brought in, which the next loads take instead of reading it.
#include "pack/sample_pack.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "lzo/lzo_block.h"
#include "pack/entry_spool.h"
#include "pack/vorbis_decode.h"
#include "stream/byte_reader.h"
#include "stream/byte_source.h"
#include "stream/byte_stream.h"

namespace zab {

// Where an entry's data lies and what the pack declares about it; kept apart
// from the attributes, which are lent to the cache and changed there.
struct PackLocator {
  uint32_t dataOffset = 0;  // the stored stream, or its LZO1X block
  uint32_t fileSize = 0;    // bytes at dataOffset
  uint32_t storedSize = 0;  // bytes of the stored stream
  uint32_t pcmLength = 0;   // a Vorbis entry's PCM length
  uint8_t kind = 0;
};

struct SamplePack::Directory {
  FileIdentity identity;
  uint64_t sharedSerial = 0;  // a copy of a SharedPack's directory: its serial
  std::string path;
  PackLayout layout;
  uint8_t scrambled = 0;
  std::vector<PackLocator> locators;
  std::vector<PackSample> attributes;  // empty while lent to the cache's entries
  // Data of entries that earlier loads brought in and the cache's entries no
  // longer hold, as the load left it (expanded, descrambled with dataKey,
  // decoded), for a later load that wants them.
  std::unordered_map<uint32_t, std::vector<uint8_t>> kept;
  uint64_t keptBytes = 0;
  int32_t dataKey = 0;

  uint32_t count() const { return static_cast<uint32_t>(locators.size()); }
};

struct SamplePack::LoadedEntry {
  uint32_t index = 0;
  std::vector<uint8_t> data;
  bool kept = false;  // the data is the directory's, not read: `data` is empty
  EntryFault fault;   // what the load saw wrong with it
};

namespace {

// The walk reads fields through a window of this size; past data of
// kLongDataBytes or more it reads only the fields up to the next entry's
// data, so a pack of long entries costs a small read per entry.
constexpr size_t kWalkWindowBytes = 16 << 10;
constexpr size_t kLongDataBytes = 2 << 10;
// Wanted entries whose data lie at most this far apart are read in one go,
// up to kMergedReadBytes at a time; an entry longer than kMergedEntryBytes is
// read on its own, straight into its buffer.
constexpr uint32_t kMergeGapBytes = 16 << 10;
constexpr uint32_t kMergedReadBytes = 1 << 20;
constexpr uint32_t kMergedEntryBytes = 256 << 10;
// File times tick coarsely (a few milliseconds on Linux, two seconds on FAT),
// so a pack written again within the same tick at the same size keeps its
// identity. A directory is kept only for a file last modified longer ago
// than this, so that a later write cannot share its times.
constexpr int64_t kSettledSeconds = 3;

// True when the file changed too recently (or, by a clock ahead of ours, in
// the future) for its identity to tell a later change from this version.
bool RecentlyChanged(const FileIdentity& identity) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return identity.modifiedSeconds > nowSeconds - kSettledSeconds;
}

// One entry's fixed fields, in file order; its data is skipped.
void WalkEntry(ByteReader& in, const PackLayout& layout, PackSample& entry, PackLocator& where) {
  if (layout.Has(kPackHasKindAndName)) {
    uint8_t kind = in.U8();
    if (layout.Has(kPackHasEmptyKind) && kind == kKindEmpty) return;  // an empty entry is all zero
    entry.kind = where.kind = kind;
    where.pcmLength = in.U32LE();
  }
  in.CopyTo(entry.signature.data(), kSignatureBytes);
  if (!layout.compressed) {
    entry.storedSize = entry.fileSize = in.U32LE();
    where.dataOffset = static_cast<uint32_t>(in.Position());
    in.Skip(entry.fileSize);
  } else {
    entry.fileSize = in.U32LE();
    where.dataOffset = static_cast<uint32_t>(in.Position());
    in.Skip(entry.fileSize);
    entry.storedSize = in.U32LE();
  }
  where.fileSize = entry.fileSize;
  where.storedSize = entry.storedSize;
  if (layout.Has(kPackHasBitsChannels)) {
    entry.bits = in.U8();
    entry.channels = in.U8();
  }
  if (layout.Has(kPackHasRate)) entry.rate = in.U32LE();
  if (layout.Has(kPackHasKindAndName)) in.CopyTo(entry.name.data(), kNameChars);
}

// The header and every entry's fixed fields; none when the pack is not one
// this reader takes, or its count or sizes run past its bytes.
// `starts`, when given, gets where each entry begins and, last, where the
// entries end.
template <typename Directory>
bool Walk(ByteReader& in, Directory& directory, std::vector<uint32_t>* starts = nullptr) {
  if (!in.Expect(std::string_view(kPackMagic, kPackMagicBytes))) return false;
  PackLayout& layout = directory.layout;
  layout.major = in.U8();
  layout.minor = in.U8();
  if (!in.Ok() || !layout.Supported()) return false;
  directory.scrambled = layout.Has(kPackHasScrambled) ? in.U8() : 0;
  layout.compressed = in.U8() != 0;
  const uint32_t count = in.U32LE();
  // The count is checked against the ceiling and against the bytes it
  // implies before anything is allocated for it.
  if (!in.Ok() || count > kMaxPackEntries || uint64_t{count} * layout.MinEntryBytes() > in.Remaining()) return false;
  in.SetSkipReadAhead(kLongDataBytes, layout.FieldsAfterData() + layout.FieldsBeforeData());
  directory.locators.resize(count);
  directory.attributes.resize(count);
  if (starts != nullptr) starts->reserve(uint64_t{count} + 1);
  for (uint32_t i = 0; i < count && in.Ok(); ++i) {
    if (starts != nullptr) starts->push_back(static_cast<uint32_t>(in.Position()));
    WalkEntry(in, layout, directory.attributes[i], directory.locators[i]);
  }
  if (starts != nullptr) starts->push_back(static_cast<uint32_t>(in.Position()));
  return in.Ok();
}

// The LZO1X block expanded to exactly `storedSize` bytes. A block that fails
// to expand, or expands to another length, gives `storedSize` zero bytes:
// the entry keeps the length the pack gives it and holds silence rather than
// bytes that were never produced. Returns false for such a damaged block.
bool ExpandStored(std::span<const uint8_t> block, uint32_t storedSize, std::vector<uint8_t>& data) {
  uint32_t produced = 0;
  if (LzoExpand(block.data(), static_cast<uint32_t>(block.size()), storedSize, &data, &produced) == kLzoOk &&
      produced == storedSize)
    return true;
  data.assign(storedSize, 0);
  return false;
}

void Descramble(std::vector<uint8_t>& data, int32_t key) {
  for (uint8_t& b : data) b = static_cast<uint8_t>(b - key);
}

// The decoded PCM of a Vorbis entry, cut or padded with zeros to its recorded
// length. The decoder's result is not acted upon: what it produced before a
// failure stays.
std::vector<uint8_t> DecodeVorbisEntry(std::span<const uint8_t> stream, uint16_t bits, uint32_t pcmLength,
                                       bool& decoded) {
  auto writer = ByteStream::OpenMemoryWriter();
  decoded = true;
  if (pcmLength == 0) return {};
  // The PCM goes into one buffer of its final size, which moves again only
  // for a stream whose last block runs past the recorded length.
  writer->Reserve(pcmLength);
  decoded = DecodeVorbisSample(static_cast<uint32_t>(stream.size()), stream.data(), bits, *writer, pcmLength) == 0;
  std::vector<uint8_t> pcm = writer->TakeBuffer();
  pcm.resize(pcmLength);
  return pcm;
}

// The bytes a wanted entry's data holds once loaded.
uint64_t LoadedBytes(const PackLocator& where) {
  return where.kind != kKindRaw ? where.pcmLength : where.storedSize;
}

// What an entry brings into memory beyond the bytes read for it: nothing for
// raw data, the expansion of an LZO1X block, the PCM a Vorbis stream decodes
// or is padded to.
uint64_t GrownBytes(const PackLocator& where) {
  const uint64_t loaded = LoadedBytes(where);
  return loaded - std::min<uint64_t>(loaded, where.fileSize);
}

// What a Vorbis entry's stored stream shows before it is decoded: every Ogg
// stream starts with its page magic, so a stream that starts with the magic
// shifted by a constant was unscrambled with a wrong key (or none), and one
// that starts with neither is damaged.
EntryFault VorbisStart(std::span<const uint8_t> stream, bool scrambled) {
  static constexpr uint8_t kOggMagic[] = {'O', 'g', 'g', 'S'};
  if (stream.size() < sizeof kOggMagic) return {EntryFaultKind::NotVorbis, 0};
  const uint8_t shift = static_cast<uint8_t>(stream[0] - kOggMagic[0]);
  for (size_t i = 1; i < sizeof kOggMagic; ++i)
    if (static_cast<uint8_t>(stream[i] - kOggMagic[i]) != shift) return {EntryFaultKind::NotVorbis, 0};
  if (shift == 0) return {};
  return scrambled ? EntryFault{EntryFaultKind::Shifted, shift} : EntryFault{EntryFaultKind::NotVorbis, 0};
}

// A wanted entry's stored stream made its data: descrambled, and decoded
// when it is Vorbis. `damaged` says it is zeros standing in for a block that
// did not expand, which were never scrambled. `fault` says what was wrong.
std::vector<uint8_t> FinishEntry(std::vector<uint8_t> stored, bool damaged, const PackLocator& where, uint16_t bits,
                                 int32_t descrambleKey, bool scrambled, EntryFault& fault) {
  fault = damaged ? EntryFault{EntryFaultKind::NoExpand, 0} : EntryFault{};
  // Scrambling was applied before compression, so it is undone after the
  // expansion.
  if (!damaged && descrambleKey != 0) Descramble(stored, descrambleKey);
  if (where.kind == kKindRaw) return stored;
  if (!damaged) fault = VorbisStart(stored, scrambled);
  // A stream that does not start as one is not decoded: what it would give is noise.
  if (fault.kind != EntryFaultKind::None) return std::vector<uint8_t>(where.pcmLength, 0);
  bool decoded = true;
  std::vector<uint8_t> pcm = DecodeVorbisEntry(stored, bits, where.pcmLength, decoded);
  if (!decoded) fault = {EntryFaultKind::NotVorbis, 0};
  return pcm;
}

// Runs of wanted entries read in one go: [first, last] of the sorted list.
struct ReadRun {
  size_t first = 0;
  size_t last = 0;
  uint32_t start = 0;
  uint32_t end = 0;
};

std::vector<ReadRun> PlanReads(std::span<const uint32_t> indices, const std::vector<PackLocator>& locators) {
  std::vector<ReadRun> runs;
  for (size_t k = 0; k < indices.size(); ++k) {
    const PackLocator& where = locators[indices[k]];
    const uint32_t start = where.dataOffset, end = where.dataOffset + where.fileSize;
    if (!runs.empty()) {
      ReadRun& run = runs.back();
      const bool small = where.fileSize <= kMergedEntryBytes && run.end - run.start <= kMergedEntryBytes;
      if (small && start - run.end <= kMergeGapBytes && end - run.start <= kMergedReadBytes) {
        run.last = k;
        run.end = end;
        continue;
      }
    }
    runs.push_back({k, k, start, end});
  }
  return runs;
}

}  // namespace

SamplePack::SamplePack() = default;
SamplePack::~SamplePack() = default;

void SamplePack::SetKey(int32_t passwordSum) { key_ = KeyFromSum(passwordSum); }

// The wanted entries that hold data, sorted and each once, in `indices`;
// false when loading them at once would pass the limits LoadStream promises
// (their growth within `grownCeiling`).
bool SamplePack::WithinLoadLimits(const Directory& directory, std::span<const uint32_t> wanted, uint64_t wantedCeiling,
                                  std::vector<uint32_t>& indices, uint64_t grownCeiling) {
  indices.clear();
  indices.reserve(wanted.size());
  for (uint32_t index : wanted) {
    // Entries without data (empty ones among them) have nothing to load.
    if (index < directory.count() && (directory.locators[index].fileSize > 0 || LoadedBytes(directory.locators[index]) > 0))
      indices.push_back(index);
  }
  std::sort(indices.begin(), indices.end());
  // What the load grows in memory beyond what it reads counts each entry
  // once; what the caller will build from it counts each entry once per
  // mention.
  uint64_t grown = 0, mentioned = 0;
  for (size_t k = 0; k < indices.size(); ++k) {
    const PackLocator& where = directory.locators[indices[k]];
    mentioned += LoadedBytes(where);  // at most 2^32 mentions of 32-bit lengths: no overflow
    if (k > 0 && indices[k] == indices[k - 1]) continue;
    if (directory.layout.compressed && where.storedSize > LzoExpansionBound(where.fileSize)) return false;
    grown += GrownBytes(where);
  }
  if (grown > grownCeiling || mentioned > wantedCeiling) return false;
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  return true;
}

// The limits of a load of `indices` (entries holding data, sorted, each once)
// a batch at a time, on the sizes the pack declares. Every LZO1X block must
// be within what it can expand to. Without a spool every entry stays in
// memory, so their growth over all of them is what is held. With one, a
// batch is held at a time, and a batch of several entries holds no more than
// the batch size, which is kept within the held ceiling: only an entry alone
// can pass it. What they all hold once loaded goes to the spool's file.
bool SamplePack::WithinBatchedLoadLimits(const Directory& directory, std::span<const uint32_t> indices, bool spooled,
                                         const PackLoadCeilings& ceilings) {
  uint64_t grown = 0, loaded = 0;  // at most 2^18 entries of 32-bit lengths: no overflow
  for (uint32_t index : indices) {
    const PackLocator& where = directory.locators[index];
    if (directory.layout.compressed && where.storedSize > LzoExpansionBound(where.fileSize)) return false;
    if (spooled && GrownBytes(where) > ceilings.held) return false;
    grown += GrownBytes(where);
    loaded += LoadedBytes(where);
  }
  return spooled ? loaded <= ceilings.spooled : grown <= ceilings.held;
}

bool SamplePack::WalkInto(ByteStream& stream, Directory& directory, std::vector<uint32_t>* starts) {
  stream.SeekAbsolute(0);
  if (stream.data() != nullptr) {
    ByteReader in(std::span<const uint8_t>(stream.data(), stream.size()));
    return Walk(in, directory, starts);
  }
  std::vector<uint8_t> window(kWalkWindowBytes);
  ByteReader in(stream, window);
  return Walk(in, directory, starts);
}

bool SamplePack::EntryExtents(ByteStream& stream, std::vector<uint32_t>& starts, std::vector<uint8_t>& kinds) {
  Directory directory;
  starts.clear();
  kinds.clear();
  if (!WalkInto(stream, directory, &starts)) return starts.clear(), false;
  kinds.reserve(directory.count());
  for (const PackSample& entry : directory.attributes) kinds.push_back(entry.kind);
  return true;
}

int32_t SamplePack::FitsLoad(ByteStream& stream, std::span<const uint32_t> wanted, LoadKind kind,
                             std::vector<uint64_t>* lengths) {
  Directory directory;
  if (!WalkInto(stream, directory)) return 1;
  if (lengths != nullptr) {
    lengths->clear();
    lengths->reserve(wanted.size());
    for (uint32_t index : wanted)
      lengths->push_back(index < directory.count() ? LoadedBytes(directory.locators[index]) : 0);
  }
  std::vector<uint32_t> indices;
  const bool atOnce = kind == LoadKind::kAtOnce;
  if (!WithinLoadLimits(directory, wanted, kNoCeiling, indices, atOnce ? kMaxPackLoadBytes : kNoCeiling)) return 1;
  if (!atOnce && !WithinBatchedLoadLimits(directory, indices, kind == LoadKind::kSpooled, {})) return 1;
  return 0;
}

bool SamplePack::WalkEntries(ByteStream& stream, std::vector<PackSample>& attributes, std::vector<uint32_t>& lengths) {
  Directory directory;
  if (!WalkInto(stream, directory)) return false;
  lengths.clear();
  lengths.reserve(directory.count());
  // Lengths of 32-bit fields: LoadedBytes of one entry fits.
  for (const PackLocator& where : directory.locators) lengths.push_back(static_cast<uint32_t>(LoadedBytes(where)));
  attributes = std::move(directory.attributes);
  return true;
}

const StoredStreamPlace* StoredStreams::Find(uint32_t index) const {
  auto at = std::lower_bound(places.begin(), places.end(), index,
                             [](const StoredStreamPlace& place, uint32_t wanted) { return place.index < wanted; });
  return at != places.end() && at->index == index ? &*at : nullptr;
}

bool SamplePack::FindStoredStreams(ByteStream& stream, StoredStreams& found) {
  found = {};
  Directory directory;
  if (!WalkInto(stream, directory)) return false;
  found.compressed = directory.layout.compressed;
  found.scrambled = directory.scrambled != 0;
  for (uint32_t i = 0; i < directory.count(); ++i) {
    const PackLocator& where = directory.locators[i];
    if (where.kind != kKindRaw) found.places.push_back({i, where.dataOffset, where.fileSize, where.storedSize});
  }
  return true;
}

StoredStreamRead SamplePack::ReadStoredStream(ByteStream& stream, const StoredStreams& streams,
                                              const StoredStreamPlace& place, int32_t key, std::vector<uint8_t>& out) {
  out.clear();
  if (streams.compressed && (place.storedSize > LzoExpansionBound(place.fileSize) ||
                             place.storedSize - std::min(place.storedSize, place.fileSize) > kMaxPackLoadBytes))
    return StoredStreamRead::NoExpand;
  std::array<uint8_t, kWalkWindowBytes> window;
  ByteReader in(stream, window);
  // The block is sized only once the pack is known to hold it.
  if (!in.Seek(place.offset) || !in.CanRead(place.fileSize)) return StoredStreamRead::Unread;
  std::vector<uint8_t> block(place.fileSize);
  if (!in.CopyTo(block.data(), block.size())) return StoredStreamRead::Unread;
  if (!streams.compressed) {
    out = std::move(block);
  } else if (!ExpandStored(block, place.storedSize, out)) {
    out.clear();
    return StoredStreamRead::NoExpand;
  }
  // Scrambling was applied before compression, so it is undone after the expansion.
  if (streams.scrambled && key != 0) Descramble(out, key);
  return StoredStreamRead::Ok;
}

// The wanted entries' data, read and decoded aside, so that a failure leaves
// the cache as it was.
bool SamplePack::LoadFromDirectory(ByteStream& stream, Directory& directory, std::span<const uint32_t> wanted,
                                   uint64_t wantedCeiling, std::vector<LoadedEntry>& loaded,
                                   uint64_t grownCeiling) const {
  std::vector<uint32_t> indices;
  if (!WithinLoadLimits(directory, wanted, wantedCeiling, indices, grownCeiling)) return false;

  const std::vector<PackSample>& attributes = lentFrom_ == &directory ? entries_ : directory.attributes;
  const int32_t descrambleKey = directory.scrambled != 0 ? key_ : 0;
  const bool compressed = directory.layout.compressed;
  loaded.reserve(indices.size());
  // Entries an earlier load brought in are taken as they are.
  std::erase_if(indices, [&](uint32_t index) {
    if (!Holds(directory, index, descrambleKey)) return false;
    loaded.push_back({index, {}, true, {}});
    return true;
  });
  std::array<uint8_t, kWalkWindowBytes> window;
  ByteReader in(stream, window);
  std::vector<uint8_t> merged;
  for (const ReadRun& run : PlanReads(indices, directory.locators)) {
    // A raw entry read on its own goes straight into its own buffer.
    const bool direct = run.first == run.last && !compressed;
    std::vector<uint8_t> own;
    std::vector<uint8_t>& buffer = direct ? own : merged;
    buffer.resize(run.end - run.start);
    if (!in.Seek(run.start) || !in.CopyTo(buffer.data(), buffer.size())) return false;
    for (size_t k = run.first; k <= run.last; ++k) {
      const uint32_t index = indices[k];
      const PackLocator& where = directory.locators[index];
      std::span<const uint8_t> bytes(buffer.data() + (where.dataOffset - run.start), where.fileSize);
      std::vector<uint8_t> stored;
      bool damaged = false;
      if (direct) {
        stored = std::move(own);
      } else if (compressed) {
        damaged = !ExpandStored(bytes, where.storedSize, stored);
      } else {
        stored.assign(bytes.begin(), bytes.end());
      }
      EntryFault fault;
      std::vector<uint8_t> data = FinishEntry(std::move(stored), damaged, where, attributes[index].bits, descrambleKey,
                                              directory.scrambled != 0, fault);
      loaded.push_back({index, std::move(data), false, fault});
    }
  }
  return true;
}

bool KeyProofs::Holds(const PackSource& source, int32_t key) const {
  return std::any_of(proofs_.begin(), proofs_.end(),
                     [&](const Proof& p) { return p.key == key && p.source == source; });
}

void KeyProofs::Add(const PackSource& source, int32_t key) {
  if (Holds(source, key)) return;
  if (proofs_.size() == kKept) proofs_.erase(proofs_.begin());
  proofs_.push_back({source, key});
}

int32_t SamplePack::LoadStream(ByteStream& stream, std::span<const uint32_t> wanted, uint64_t wantedCeiling) {
  // A container's pack stream is loaded from again for every unit.
  stream.SeekAbsolute(0);
  FileIdentity identity;
  const bool isFile = stream.Identity(identity);
  const PackSource source{isFile, isFile ? identity : FileIdentity{}, isFile ? nullptr : stream.data(),
                          stream.size()};
  Directory* known = isFile ? FindDirectory(stream.name(), identity) : nullptr;
  std::unique_ptr<Directory> walked;
  if (known == nullptr) {
    walked = std::make_unique<Directory>();
    bool ok = false;
    if (stream.data() != nullptr) {
      ByteReader in(std::span<const uint8_t>(stream.data(), stream.size()));
      ok = Walk(in, *walked);
    } else {
      std::vector<uint8_t> window(kWalkWindowBytes);
      ByteReader in(stream, window);
      ok = Walk(in, *walked);
    }
    if (!ok) return 1;
    walked->identity = identity;
    walked->path = stream.name();
  }
  Directory& directory = known != nullptr ? *known : *walked;
  std::vector<LoadedEntry> loaded;
  const bool loadedWanted = LoadFromDirectory(stream, directory, wanted, wantedCeiling, loaded);
  Directory* kept = known;
  // A walk that succeeded is worth keeping even when the wanted data did not
  // load: the next tune from the same pack skips it.
  if (walked && isFile && !RecentlyChanged(identity)) kept = KeepDirectory(walked);
  if (!loadedWanted) return 1;
  TakeEntries(kept != nullptr ? *kept : *walked, kept != nullptr, loaded);
  source_ = source;
  return 0;
}

int32_t SamplePack::LoadShared(const SharedPack& shared, std::span<const uint32_t> wanted, uint64_t wantedCeiling) {
  if (!shared.Unchanged()) return 1;
  auto stream = ByteStream::OpenSourceReader(shared.source_);
  Directory* known = FindShared(shared.serial_);
  std::unique_ptr<Directory> copy;
  if (known == nullptr) copy = std::make_unique<Directory>(*shared.directory_);
  Directory& directory = known != nullptr ? *known : *copy;
  std::vector<LoadedEntry> loaded;
  const bool loadedWanted = LoadFromDirectory(*stream, directory, wanted, wantedCeiling, loaded);
  Directory* kept = known != nullptr ? known : KeepDirectory(copy);
  if (!loadedWanted) return 1;
  TakeEntries(kept != nullptr ? *kept : *copy, kept != nullptr, loaded);
  source_ = PackSource{};
  source_.isFile = true;  // told apart by its walk: a proof of its key is never forgotten by place
  source_.sharedSerial = shared.serial_;
  return 0;
}

void SamplePack::ForgetWalk(const SharedPack& shared) {
  for (size_t at = directories_.size(); at-- > 0;)
    if (directories_[at]->sharedSerial == shared.serial_) DropDirectory(at);
}

SharedPack::SharedPack() = default;
SharedPack::~SharedPack() = default;

std::shared_ptr<const SharedPack> SharedPack::Walk(std::shared_ptr<const ByteSource> source) {
  static std::atomic<uint64_t> walks{0};
  std::shared_ptr<SharedPack> shared(new SharedPack());
  shared->directory_ = std::make_unique<SamplePack::Directory>();
  auto stream = ByteStream::OpenSourceReader(source);
  if (!SamplePack::WalkInto(*stream, *shared->directory_)) return nullptr;
  SamplePack::Directory& directory = *shared->directory_;
  shared->isFile_ = source->Identity(directory.identity);
  directory.path = source->name();
  shared->serial_ = directory.sharedSerial = ++walks;
  shared->source_ = std::move(source);
  return shared;
}

uint64_t SharedPack::DeclaredLength(uint32_t index) const {
  return index < directory_->count() ? LoadedBytes(directory_->locators[index]) : 0;
}

uint32_t SharedPack::count() const { return directory_->count(); }
uint8_t SharedPack::scrambled() const { return directory_->scrambled; }

bool SharedPack::Unchanged() const {
  if (!isFile_) return true;
  FileIdentity now;
  return source_->Identity(now) && now == directory_->identity;
}

// True when the directory holds the entry's data as a load with this key
// would bring it in: kept, or in the cache's entries lent from it.
bool SamplePack::Holds(const Directory& directory, uint32_t index, int32_t descrambleKey) const {
  if (directory.dataKey != descrambleKey) return false;
  if (directory.kept.contains(index)) return true;
  return lentFrom_ == &directory && index < entries_.size() && !entries_[index].data.empty();
}

void SamplePack::TakeEntries(Directory& directory, bool keep, std::vector<LoadedEntry>& loaded) {
  ReturnLentEntries();
  if (spool_) spool_->Forget();  // what it holds is of the entries replaced
  entries_ = std::move(directory.attributes);
  directory.attributes = {};
  lentFrom_ = keep ? &directory : nullptr;
  const int32_t descrambleKey = directory.scrambled != 0 ? key_ : 0;
  if (keep && directory.dataKey != descrambleKey) {
    // Data descrambled with another key is not this load's.
    heldBytes_ -= directory.keptBytes;
    directory.kept.clear();
    directory.keptBytes = 0;
    directory.dataKey = descrambleKey;
  }
  filled_.clear();
  faults_.clear();
  for (LoadedEntry& entry : loaded) {
    PackSample& sample = entries_[entry.index];
    if (entry.fault.kind != EntryFaultKind::None) faults_.push_back({entry.index, entry.fault});
    if (entry.kept) {
      auto at = directory.kept.find(entry.index);
      sample.data = std::move(at->second);
      directory.kept.erase(at);
      directory.keptBytes -= sample.length();  // lent now, still held
    } else {
      sample.data = std::move(entry.data);
      // A faulty entry's zeros are its own: they are never kept, nor counted.
      if (keep && entry.fault.kind == EntryFaultKind::None) heldBytes_ += sample.length();
    }
    // An entry holding data has its length as its sample length (for a
    // decoded Vorbis entry the PCM length, no longer its stream's).
    sample.storedSize = sample.length();
    filled_.push_back(entry.index);
  }
  derived_.reset();
  scrambled_ = directory.scrambled;
  loaded_ = true;
  TrimKeptData();
}

void SamplePack::SetKeptDataCeiling(uint64_t bytes) {
  keptDataCeiling_ = bytes;
  TrimKeptData();
}

// Drops kept data past the ceiling, the least recently used packs' first;
// the data the cache's entries hold stays.
void SamplePack::TrimKeptData() {
  for (const auto& directory : directories_) {
    for (auto at = directory->kept.begin(); at != directory->kept.end() && heldBytes_ > keptDataCeiling_;) {
      heldBytes_ -= at->second.size();
      directory->keptBytes -= at->second.size();
      at = directory->kept.erase(at);
    }
    if (heldBytes_ <= keptDataCeiling_) return;
  }
}

uint64_t SamplePack::LentBytes() const {
  uint64_t total = 0;
  for (uint32_t index : filled_)
    if (!Faulty(index)) total += entries_[index].data.size();
  return total;
}

// Gives lent entries back to their directory as the walk left them: no data
// (the directory keeps it aside), the stored stream's length, nothing appended.
bool SamplePack::Faulty(uint32_t index) const {
  return std::any_of(faults_.begin(), faults_.end(), [&](const EntryFaultRecord& r) { return r.index == index; });
}

void SamplePack::ReturnLentEntries() {
  if (lentFrom_ == nullptr) return;
  for (uint32_t index : filled_) {
    std::vector<uint8_t>& data = entries_[index].data;
    if (!data.empty() && !Faulty(index)) {
      lentFrom_->keptBytes += data.size();
      lentFrom_->kept.insert_or_assign(index, std::move(data));
    }
    std::vector<uint8_t>().swap(data);
    entries_[index].storedSize = lentFrom_->locators[index].storedSize;
  }
  filled_.clear();
  entries_.resize(lentFrom_->count());
  lentFrom_->attributes = std::move(entries_);
  entries_ = {};
  lentFrom_ = nullptr;
}

SamplePack::Directory* SamplePack::FindDirectory(const std::string& path, const FileIdentity& identity) {
  Directory* found = nullptr;
  for (size_t i = directories_.size(); i-- > 0;) {
    Directory& directory = *directories_[i];
    if (directory.sharedSerial != 0) continue;  // found by serial only
    if (directory.identity == identity) {
      found = &directory;
    } else if (directory.path == path) {
      DropDirectory(i);  // the file changed since it was walked
    }
  }
  if (found != nullptr) {
    // Most recently used last.
    auto at = std::find_if(directories_.begin(), directories_.end(), [&](auto& d) { return d.get() == found; });
    std::rotate(at, at + 1, directories_.end());
  }
  return found;
}

SamplePack::Directory* SamplePack::FindShared(uint64_t serial) {
  auto at = std::find_if(directories_.begin(), directories_.end(),
                         [&](auto& d) { return d->sharedSerial == serial; });
  if (at == directories_.end()) return nullptr;
  std::rotate(at, at + 1, directories_.end());  // most recently used last
  return directories_.back().get();
}

// Takes the directory into the kept ones, dropping the least recently used
// to stay within the ceilings; leaves it where it is when it alone is past them.
SamplePack::Directory* SamplePack::KeepDirectory(std::unique_ptr<Directory>& directory) {
  if (directory->count() > kMaxCachedPackEntries) return nullptr;
  auto cachedEntries = [&] {
    uint64_t total = 0;
    for (const auto& d : directories_) total += d->count();
    return total;
  };
  while (!directories_.empty() &&
         (directories_.size() >= kMaxCachedPacks || cachedEntries() + directory->count() > kMaxCachedPackEntries))
    DropDirectory(0);
  directories_.push_back(std::move(directory));
  return directories_.back().get();
}

void SamplePack::DropDirectory(size_t at) {
  heldBytes_ -= directories_[at]->keptBytes;
  // Entries lent from it stay the cache's own.
  if (lentFrom_ == directories_[at].get()) {
    heldBytes_ -= LentBytes();
    lentFrom_ = nullptr;
    filled_.clear();
  }
  directories_.erase(directories_.begin() + static_cast<std::ptrdiff_t>(at));
}

int32_t SamplePack::LoadEveryEntry(ByteStream& stream, uint64_t batchBytes, const PackLoadCeilings& ceilings) {
  // Entries of a batch already spooled may not stay behind a failure.
  auto fail = [this] {
    Clear();
    return 1;
  };
  Directory directory;
  if (!WalkInto(stream, directory)) return fail();
  std::vector<uint32_t> every;
  for (uint32_t i = 0; i < directory.count(); ++i) {
    const PackLocator& where = directory.locators[i];
    if (where.fileSize > 0 || LoadedBytes(where) > 0) every.push_back(i);
  }
  if (!WithinBatchedLoadLimits(directory, every, spool_ != nullptr, ceilings)) return fail();
  // Entries of no data, the attributes only: the batches fill them in.
  ReturnLentEntries();
  if (spool_) spool_->Forget();
  entries_ = directory.attributes;
  filled_.clear();
  faults_.clear();
  derived_.reset();
  scrambled_ = directory.scrambled;
  loaded_ = true;
  // A batch of several entries then holds no more than one load may.
  if (!LoadInBatches(stream, directory, every, std::min(batchBytes, ceilings.held), ceilings.held)) return fail();
  return 0;
}

bool SamplePack::LoadInBatches(ByteStream& stream, Directory& directory, std::span<const uint32_t> every,
                               uint64_t batchBytes, uint64_t heldCeiling) {
  std::vector<LoadedEntry> loaded;
  uint64_t unspooled = 0;  // what the entries the spool did not take hold in memory
  for (size_t first = 0; first < every.size();) {
    size_t last = first;
    uint64_t bytes = LoadedBytes(directory.locators[every[first]]);
    while (last + 1 < every.size() && bytes + LoadedBytes(directory.locators[every[last + 1]]) <= batchBytes)
      bytes += LoadedBytes(directory.locators[every[++last]]);
    loaded.clear();
    if (!LoadFromDirectory(stream, directory, every.subspan(first, last - first + 1), kNoCeiling, loaded, heldCeiling))
      return false;
    for (LoadedEntry& entry : loaded) {
      PackSample& sample = entries_[entry.index];
      if (entry.fault.kind != EntryFaultKind::None) faults_.push_back({entry.index, entry.fault});
      sample.data = std::move(entry.data);
      // As a load leaves it: the sample length, no longer its stored stream's.
      sample.storedSize = sample.length();
      filled_.push_back(entry.index);
    }
    SpoolHeldEntries();
    if (spool_) {
      // A spool that takes no more leaves the entries from then on in
      // memory (and the batch it failed to write): the load stops before
      // they hold more than one load may, rather than the whole pack.
      for (const LoadedEntry& entry : loaded)
        if (!entries_[entry.index].spooled()) unspooled += entries_[entry.index].data.size();
      if (unspooled + spool_->unwrittenBytes() > heldCeiling) return false;
    }
    first = last + 1;
  }
  return true;
}

int32_t SamplePack::LoadFile(const std::string& path, std::span<const uint32_t> wanted, uint64_t wantedCeiling) {
  auto stream = ByteStream::OpenFileReader(path);
  if (!stream) return 1;
  return LoadStream(*stream, wanted, wantedCeiling);
}

int32_t SamplePack::Clear() {
  if (!loaded_) return 1;
  ReturnLentEntries();
  if (spool_) spool_->Forget();
  entries_.clear();
  entries_.shrink_to_fit();
  faults_.clear();
  derived_.reset();
  loaded_ = false;
  return 0;
}

uint32_t SamplePack::StoredSize(uint32_t index) const {
  return index < entries_.size() ? entries_[index].storedSize : 0xFFFFFFFFu;
}

void SamplePack::KeepLentEntries() {
  if (lentFrom_ == nullptr) return;
  auto at = std::find_if(directories_.begin(), directories_.end(), [&](auto& d) { return d.get() == lentFrom_; });
  DropDirectory(static_cast<size_t>(at - directories_.begin()));
}

bool SamplePack::SpoolTo(const std::string& folder, uint64_t heldCeiling) {
  if (!spool_) {
    spool_ = EntrySpool::Open(folder, heldCeiling);
    if (!spool_) return false;
  }
  SpoolHeldEntries();
  return true;
}

void SamplePack::SpoolHeldEntries() {
  if (!spool_) return;
  for (uint32_t i = 0; i < count(); ++i) {
    PackSample& e = entries_[i];
    if (e.spooled() || e.data.empty()) continue;
    // Entries lent from a kept directory no longer give it their data back.
    KeepLentEntries();
    const std::optional<uint64_t> offset = spool_->Add(i, e.data);
    if (!offset) return;  // the spool takes no more: the rest stay in memory
    e.spooledLength = static_cast<uint32_t>(e.data.size());
    e.spoolOffset = *offset;
    std::vector<uint8_t>().swap(e.data);
  }
}

int SamplePack::spoolError() const { return spool_ ? spool_->error() : 0; }

EntryBytes SamplePack::Data(uint32_t index) const {
  if (index >= entries_.size()) return {};
  const PackSample& e = entries_[index];
  if (!e.spooled()) return EntryBytes(std::span<const uint8_t>(e.data));
  return EntryBytes(spool_->Read(index, e.spoolOffset, e.spooledLength));
}

EntryPlace SamplePack::Place(uint32_t index) const {
  if (index >= entries_.size()) return {};
  const PackSample& e = entries_[index];
  EntryPlace place;
  if (!e.spooled()) {
    place.memory = e.data;
  } else {
    place.spool = spool_.get();
    place.offset = e.spoolOffset;
    place.spooledLength = e.spooledLength;
    // The reader reads the file: it gets every entry the file took, and the
    // others as they are held.
    spool_->Flush();
    if (spool_->Unwritten(index)) place.held = spool_->Held(index);
  }
  return place;
}

std::shared_ptr<const std::vector<uint8_t>> SamplePack::Held(uint32_t index) const {
  if (index >= entries_.size() || !entries_[index].spooled()) return nullptr;
  return spool_->Held(index);
}

int EntryPlace::Read(std::vector<uint8_t>& out, std::span<const uint8_t>& pcm) const {
  pcm = memory;
  if (spool == nullptr) return 0;
  if (held) {
    pcm = *held;
    return 0;
  }
  out.resize(spooledLength);
  pcm = out;
  return spool->ReadStretch(offset, out);
}

uint32_t SamplePack::Append(std::span<const uint8_t> data, uint16_t channels, uint16_t bits, uint8_t kind,
                            uint32_t rate, std::span<const uint8_t> signature) {
  PackSample& e = entries_.emplace_back();
  const std::optional<uint64_t> offset = spool_ ? spool_->Add(count() - 1, data) : std::nullopt;
  if (offset) {
    e.spooledLength = static_cast<uint32_t>(data.size());
    e.spoolOffset = *offset;
  } else {
    e.data.assign(data.begin(), data.end());
  }
  e.storedSize = e.length();
  e.channels = channels;
  e.bits = bits;
  e.kind = kind;
  e.rate = rate;
  std::memcpy(e.signature.data(), signature.data(), std::min(signature.size(), kSignatureBytes));
  loaded_ = true;
  return count() - 1;
}

void SamplePack::SetName(uint32_t index, std::string_view text) {
  if (index >= entries_.size()) return;
  // A renamed entry no longer matches the pack it was walked from.
  if (lentFrom_ != nullptr && index < lentFrom_->count()) KeepLentEntries();
  auto& name = entries_[index].name;
  name.fill(0);
  size_t n = std::min({text.size(), kNameChars, text.find('\0')});
  std::memcpy(name.data(), text.data(), n);
}

}  // namespace zab
