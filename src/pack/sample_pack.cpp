// The pack cache's own operations and the DUL pack loader.
#include "pack/sample_pack.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "lzo/lzo_block.h"
#include "pack/vorbis_decode.h"
#include "stream/byte_stream.h"

namespace zab {
namespace {

// Fixed fields read from the pack stream through a small window, so a file
// pack costs a read or two per entry and skipped data is never read. Any
// field that is not all there fails the load; the flag is sticky, so a run of
// reads is checked once.
class PackFieldReader {
 public:
  explicit PackFieldReader(ByteStream& stream) : stream_(stream), offset_(stream.position()) {}

  bool Ok() const { return ok_; }
  uint32_t Remaining() const { return offset_ < stream_.size() ? stream_.size() - offset_ : 0; }

  bool Read(uint8_t* out, uint32_t count) {
    if (!ok_ || count > Remaining() || !Copy(out, count)) {
      std::memset(out, 0, count);
      return ok_ = false;
    }
    return true;
  }
  uint8_t U8() {
    uint8_t b = 0;
    Read(&b, 1);
    return b;
  }
  uint32_t U32LE() {
    uint8_t b[4];
    Read(b, 4);
    return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
  }
  // A forward seek over bytes that must be in the pack.
  bool Skip(uint32_t count) {
    if (!ok_ || count > Remaining()) return ok_ = false;
    offset_ += count;
    // Past a stored stream the next fields are only the end of this entry and
    // the start of the next: a short read there keeps a selective load of a
    // pack of long entries from reading much more than their fields.
    if (offset_ < windowStart_ || offset_ - windowStart_ >= windowLength_) refillBytes_ = kFieldRunBytes;
    return true;
  }
  // A buffer of `count` bytes that must be in the pack; checked before it is
  // allocated, so a size field cannot allocate more than the pack holds.
  bool ReadBuffer(uint32_t count, std::vector<uint8_t>& out) {
    if (!ok_ || count > Remaining()) return ok_ = false;
    out.resize(count);
    return Read(out.data(), count);
  }

 private:
  static constexpr uint32_t kWindowBytes = 512;
  // The fixed fields from the end of one stored stream to the start of the
  // next: at most 4 + 32 + 39 bytes in the newest layout (stored size, bits,
  // channels, rate and name; kind, PCM length, signature and size).
  static constexpr uint32_t kFieldRunBytes = 80;

  // Copies bytes that are known to lie within the stream's size.
  bool Copy(uint8_t* out, uint32_t count) {
    while (count > 0) {
      if (offset_ >= windowStart_ && offset_ - windowStart_ < windowLength_) {
        uint32_t at = offset_ - windowStart_;
        uint32_t n = std::min(count, windowLength_ - at);
        std::memcpy(out, window_.data() + at, n);
        out += n, count -= n, offset_ += n;
      } else if (count >= kWindowBytes) {
        stream_.SeekAbsolute(offset_);  // sample data goes straight to its buffer
        if (!stream_.ReadExact(out, count)) return false;
        offset_ += count;
        return true;
      } else {
        stream_.SeekAbsolute(offset_);
        windowStart_ = offset_;
        windowLength_ = stream_.Read(window_.data(), std::max(refillBytes_, count));
        refillBytes_ = kWindowBytes;
        if (windowLength_ == 0) return false;  // the file shrank under us
      }
    }
    return true;
  }

  ByteStream& stream_;
  uint32_t offset_;
  std::array<uint8_t, kWindowBytes> window_{};
  uint32_t windowStart_ = 0;
  uint32_t windowLength_ = 0;
  uint32_t refillBytes_ = kWindowBytes;
  bool ok_ = true;
};

// Which fields a pack version has: major 0 is the oldest layout whatever its
// minor; fields "from 1.N" need major 1 and minor N or later.
struct PackLayout {
  uint8_t major = 0;
  uint8_t minor = 0;
  bool compressed = false;

  bool From(uint8_t sinceMinor) const { return major == 1 && minor >= sinceMinor; }
  bool Supported() const { return major == 0 || (major == kPackMajor && minor <= kPackMinor); }

  // The fewest bytes an entry can take, to check a count before walking it.
  uint64_t MinEntryBytes() const {
    if (From(29)) return 1;  // an empty entry is its kind byte alone
    uint64_t bytes = kSignatureBytes + (compressed ? 8 : 4);
    if (From(26)) bytes += 2;
    if (From(28)) bytes += 5 + kNameChars;
    if (From(36)) bytes += 4;
    return bytes;
  }
};

// The LZO1X block expanded to exactly `storedSize` bytes. A block that fails
// to expand, or expands to another length, gives `storedSize` zero bytes:
// the entry keeps the length the pack gives it and holds silence rather than
// bytes that were never produced. Returns false for such a damaged block.
bool ExpandStored(const std::vector<uint8_t>& block, uint32_t storedSize, std::vector<uint8_t>& data) {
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

// The decoded PCM of a Vorbis entry, cut or padded with zeros to the
// recorded PCM length, which is capped by what the entry's bytes in the pack
// can justify (its LZO1X block can expand its stream far beyond them).
uint32_t VorbisPcmCap(const PackSample& entry) {
  uint64_t packBytes = std::min(entry.length(), entry.fileSize);
  return static_cast<uint32_t>(std::min<uint64_t>(packBytes * kVorbisMaxPcmPerPackByte + kVorbisPcmSlack, 0xFFFFFFFFu));
}

void DecodeVorbisEntry(PackSample& entry, uint32_t pcmLength) {
  uint32_t length = std::min(pcmLength, VorbisPcmCap(entry));
  auto writer = ByteStream::OpenMemoryWriter();
  // The PCM goes into one buffer of its final size, which moves again only
  // for a stream that decodes to more than its entry records.
  if (length > 0) writer->Reserve(length);
  // The result is not acted upon: what was decoded before a failure stays.
  if (length > 0) DecodeVorbisSample(entry.length(), entry.data.data(), entry.bits, *writer, length);
  std::vector<uint8_t> pcm = writer->TakeBuffer();
  pcm.resize(length);
  entry.data = std::move(pcm);
  entry.storedSize = length;
}

// The declared lengths of the wanted entries, each counted once per mention,
// against the caller's ceiling.
class DeclaredLengths {
 public:
  DeclaredLengths(std::span<const uint32_t> wantedSorted, uint64_t ceiling)
      : wantedSorted_(wantedSorted), ceiling_(ceiling) {}

  uint64_t Mentions(uint32_t index) const {
    auto range = std::equal_range(wantedSorted_.begin(), wantedSorted_.end(), index);
    return static_cast<uint64_t>(range.second - range.first);
  }
  // False once the entry's length, times its mentions, passes the ceiling.
  bool Admit(uint64_t mentions, uint32_t length) {
    uint64_t add = mentions * length;  // at most 2^32 mentions of a 32-bit length: no overflow
    if (add > ceiling_ - total_) return false;
    total_ += add;
    return true;
  }

 private:
  std::span<const uint32_t> wantedSorted_;
  uint64_t ceiling_;
  uint64_t total_ = 0;
};

// The stored stream of one entry: read (wanted) or seeked over (not wanted).
// Sizes are checked against the pack before anything is allocated; a stored
// size beyond what its LZO1X block could expand to is a damaged pack.
// A raw (kind 0) entry's stored size is its declared length.
bool ReadStoredStream(PackFieldReader& fields, const PackLayout& layout, uint64_t mentions, PackSample& entry,
                      DeclaredLengths& declared, bool& damaged) {
  damaged = false;
  const bool wanted = mentions != 0;
  const bool raw = entry.kind == kKindRaw;
  if (!layout.compressed) {
    entry.storedSize = entry.fileSize = fields.U32LE();
    if (wanted && raw && !declared.Admit(mentions, entry.storedSize)) return false;
    return wanted ? fields.ReadBuffer(entry.storedSize, entry.data) : fields.Skip(entry.storedSize);
  }
  entry.fileSize = fields.U32LE();
  std::vector<uint8_t> block;
  if (!(wanted ? fields.ReadBuffer(entry.fileSize, block) : fields.Skip(entry.fileSize))) return false;
  entry.storedSize = fields.U32LE();
  if (!fields.Ok() || entry.storedSize > LzoExpansionBound(entry.fileSize)) return false;
  if (wanted && raw && !declared.Admit(mentions, entry.storedSize)) return false;
  if (wanted) damaged = !ExpandStored(block, entry.storedSize, entry.data);
  return true;
}

// One entry, fields in file order. 0 on success, 1 when the pack runs out.
int32_t ReadEntry(PackFieldReader& fields, const PackLayout& layout, uint64_t mentions, int32_t descrambleKey,
                  DeclaredLengths& declared, PackSample& entry) {
  const bool wanted = mentions != 0;
  uint32_t pcmLength = 0;
  if (layout.From(28)) {
    entry.kind = fields.U8();
    if (layout.From(29) && entry.kind == kKindEmpty) {
      entry.kind = 0;  // an empty entry is all zero
      return fields.Ok() ? 0 : 1;
    }
    pcmLength = fields.U32LE();
    // A Vorbis entry is declared by the PCM length it decodes to.
    if (wanted && entry.kind != kKindRaw && !declared.Admit(mentions, pcmLength)) return 1;
  }
  fields.Read(reinterpret_cast<uint8_t*>(entry.signature.data()), kSignatureBytes);
  bool damaged = false;
  if (!ReadStoredStream(fields, layout, mentions, entry, declared, damaged)) return 1;
  // Scrambling was applied before compression, so it is undone after the
  // expansion; zeros standing in for a damaged block were never scrambled.
  if (wanted && !damaged && descrambleKey != 0) Descramble(entry.data, descrambleKey);
  if (layout.From(26)) {
    entry.bits = fields.U8();
    entry.channels = fields.U8();
  }
  if (layout.From(36)) entry.rate = fields.U32LE();
  if (layout.From(28)) fields.Read(reinterpret_cast<uint8_t*>(entry.name.data()), kNameChars);
  if (!fields.Ok()) return 1;
  if (wanted && entry.kind != kKindRaw) DecodeVorbisEntry(entry, pcmLength);
  return 0;
}

}  // namespace

void SamplePack::SetKey(int32_t passwordSum) { key_ = KeyFromSum(passwordSum); }

int32_t SamplePack::LoadStream(ByteStream& stream, std::span<const uint32_t> wanted, uint64_t wantedCeiling) {
  // A container's pack stream is loaded from again for every unit.
  stream.SeekAbsolute(0);
  PackFieldReader fields(stream);
  uint8_t magic[4];
  if (!fields.Read(magic, 4) || std::memcmp(magic, "DUL1", 4) != 0) return 1;
  PackLayout layout;
  layout.major = fields.U8();
  layout.minor = fields.U8();
  if (!fields.Ok() || !layout.Supported()) return 1;
  uint8_t scrambled = layout.From(23) ? fields.U8() : 0;
  layout.compressed = fields.U8() != 0;
  uint32_t count = fields.U32LE();
  if (!fields.Ok() || uint64_t{count} * layout.MinEntryBytes() > fields.Remaining()) return 1;

  // Looked up once per entry, so a sorted copy keeps long lists cheap.
  std::vector<uint32_t> wantedSorted(wanted.begin(), wanted.end());
  std::sort(wantedSorted.begin(), wantedSorted.end());
  int32_t descrambleKey = scrambled != 0 ? key_ : 0;
  DeclaredLengths declared(wantedSorted, wantedCeiling);

  // The new entries are built aside: a pack that runs past its data leaves
  // the cache as it was.
  std::vector<PackSample> loadedEntries;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t mentions = declared.Mentions(i);
    if (ReadEntry(fields, layout, mentions, descrambleKey, declared, loadedEntries.emplace_back()) != 0) return 1;
  }
  entries_ = std::move(loadedEntries);
  derived_.reset();
  scrambled_ = scrambled;
  loaded_ = true;
  return 0;
}

int32_t SamplePack::LoadFile(const std::string& path, std::span<const uint32_t> wanted, uint64_t wantedCeiling) {
  auto stream = ByteStream::OpenFileReader(path);
  if (!stream) return 1;
  return LoadStream(*stream, wanted, wantedCeiling);
}

int32_t SamplePack::Clear() {
  if (!loaded_) return 1;
  entries_.clear();
  entries_.shrink_to_fit();
  derived_.reset();
  loaded_ = false;
  return 0;
}

uint32_t SamplePack::StoredSize(uint32_t index) const {
  return index < entries_.size() ? entries_[index].storedSize : 0xFFFFFFFFu;
}

uint32_t SamplePack::Append(std::span<const uint8_t> data, uint16_t channels, uint16_t bits, uint8_t kind,
                            uint32_t rate, std::span<const uint8_t> signature) {
  PackSample& e = entries_.emplace_back();
  e.data.assign(data.begin(), data.end());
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
  auto& name = entries_[index].name;
  name.fill(0);
  size_t n = std::min({text.size(), kNameChars, text.find('\0')});
  std::memcpy(name.data(), text.data(), n);
}

}  // namespace zab
