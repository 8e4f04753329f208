// The DUL pack writer: every layout from 0.x to 1.36, raw or Vorbis entries,
// LZO1X compression through zab::LzoCompress, scrambling with the password key.
// The key is zab::SamplePack::KeyFromSum, the remainder by
// zab::kPackKeyModulus: the reader descrambles with the same modulus, so the
// two must never differ, or packs written here cannot be read back.
#include "pack/pack_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "lzo/lzo_block.h"
#include "pack/pack_format.h"
#include "pack/sample_pack.h"
#include "pack/vorbis_encode.h"
#include "stream/byte_writer.h"
#include "stream/output_file.h"

namespace zab {
namespace {

bool From(const PackOptions& o, uint8_t minor) { return o.major == 1 && o.minor >= minor; }

uint8_t VorbisKindFor(const PackOptions& options, uint8_t wanted) {
  // 0 would read as raw PCM, and from 1.29 62 would read as an empty entry.
  if (wanted == zab::kKindRaw || (wanted == zab::kKindEmpty && From(options, zab::kPackHasEmptyKind))) return 1;
  return wanted;
}

// The stream an entry stores: its PCM (borrowed), or a Vorbis stream,
// shifted by the key when the pack is scrambled (then copied, as it must be
// changed). `owned` holds whatever had to be made.
std::span<const uint8_t> StoredStream(const PackOptions& options, const PackEntry& entry,
                                      std::span<const uint8_t> pcm, bool vorbis, std::vector<uint8_t>& owned) {
  std::span<const uint8_t> stored = pcm;
  if (vorbis && !entry.vorbisStream.empty()) {
    stored = entry.vorbisStream;
  } else if (vorbis) {
    owned = EncodeVorbis(pcm, entry.bits, entry.channels, entry.rate, entry.vorbisQuality);
    stored = owned;
  }
  if (options.scrambled && From(options, zab::kPackHasScrambled)) {
    if (stored.data() != owned.data()) owned.assign(stored.begin(), stored.end());
    int32_t key = zab::SamplePack::KeyFromSum(options.passwordSum);
    for (uint8_t& b : owned) b = static_cast<uint8_t>(b + key);
    stored = owned;
  }
  return stored;
}

// The LZO1X block of a stored stream: compressed at the pack's level when
// that is smaller than the stream held as it is (noise, or a Vorbis stream
// past its headers, may not compress).
std::vector<uint8_t> LzoBlockOf(const PackOptions& options, std::span<const uint8_t> stored) {
  std::vector<uint8_t> block;
  if (zab::LzoCompress(stored.data(), static_cast<uint32_t>(stored.size()), options.level, &block, nullptr) ==
          zab::kLzoOk &&
      block.size() < zab::LzoStoredLength(stored.size()))
    return block;
  return zab::LzoStored(stored);
}

void WriteEntry(const PackOptions& options, const PackEntry& entry, std::span<const uint8_t> pcm,
                zab::ByteWriter& out) {
  bool hasKinds = From(options, zab::kPackHasKindAndName);
  bool vorbis = entry.vorbis && hasKinds && !entry.empty;
  if (hasKinds) {
    if (entry.empty && From(options, zab::kPackHasEmptyKind)) {
      out.U8(zab::kKindEmpty);
      return;
    }
    out.U8(vorbis ? VorbisKindFor(options, entry.vorbisKind) : zab::kKindRaw);
  }
  // Before 1.29 an empty entry is a raw one without data.
  if (entry.empty) pcm = {};
  if (hasKinds) out.U32LE(entry.pcmLength.value_or(static_cast<uint32_t>(pcm.size())));
  out.Bytes(entry.signature);

  std::vector<uint8_t> owned;
  std::span<const uint8_t> stored = StoredStream(options, entry, pcm, vorbis, owned);
  if (options.compressed) {
    std::vector<uint8_t> block = LzoBlockOf(options, stored);
    out.U32LE(static_cast<uint32_t>(block.size()));
    out.Bytes(block);
    out.U32LE(static_cast<uint32_t>(stored.size()));
  } else {
    out.U32LE(static_cast<uint32_t>(stored.size()));
    out.Bytes(stored);
  }
  if (From(options, zab::kPackHasBitsChannels)) {
    out.U8(static_cast<uint8_t>(entry.bits));
    out.U8(static_cast<uint8_t>(entry.channels));
  }
  if (From(options, zab::kPackHasRate)) out.U32LE(entry.rate);
  if (hasKinds) out.Text(entry.name, zab::kNameChars);
}

void WriteHeader(const PackOptions& options, uint32_t count, zab::ByteWriter& out) {
  out.Text(zab::kPackMagic, zab::kPackMagicBytes);
  out.U8(options.major);
  out.U8(options.minor);
  if (From(options, zab::kPackHasScrambled)) out.U8(options.scrambled ? 1 : 0);
  out.U8(options.compressed ? 1 : 0);
  out.U32LE(count);
}

}  // namespace

std::vector<uint8_t> WritePack(const PackOptions& options, std::span<const PackEntry> entries) {
  std::vector<uint8_t> file;
  zab::ByteWriter out(file);
  WriteHeader(options, static_cast<uint32_t>(entries.size()), out);
  for (const PackEntry& entry : entries) WriteEntry(options, entry, entry.pcm, out);
  return file;
}

std::vector<uint8_t> PackHeaderBytes(const PackOptions& options, uint32_t count) {
  std::vector<uint8_t> header;
  zab::ByteWriter out(header);
  WriteHeader(options, count, out);
  return header;
}

PackStreamWriter::PackStreamWriter(int fd, const PackOptions& options) : fd_(fd), options_(options) {
  start_ = ::lseek(fd_, 0, SEEK_CUR);
  if (start_ < 0) start_ = 0;
  zab::ByteWriter out(buffer_);
  WriteHeader(options_, 0, out);
  Put(buffer_);
}

bool PackStreamWriter::Put(std::span<const uint8_t> bytes) {
  ok_ = ok_ && zab::WriteAll(fd_, bytes);
  if (ok_) written_ += bytes.size();
  return ok_;
}

bool PackStreamWriter::Add(const PackEntry& entry, std::span<const uint8_t> pcm) {
  if (!ok_) return false;
  buffer_.clear();
  zab::ByteWriter out(buffer_);
  WriteEntry(options_, entry, pcm, out);
  if (!Put(buffer_)) return false;
  ++count_;
  return true;
}

bool PackStreamWriter::AddBytes(std::span<const uint8_t> entryBytes) {
  if (!ok_ || !Put(entryBytes)) return false;
  ++count_;
  return true;
}

std::vector<uint8_t> PackEntryBytes(const PackOptions& options, const PackEntry& entry, std::span<const uint8_t> pcm) {
  std::vector<uint8_t> bytes;
  zab::ByteWriter out(bytes);
  WriteEntry(options, entry, pcm, out);
  return bytes;
}

bool PackStreamWriter::Finish() {
  if (!ok_) return false;
  // The count is the header's last field.
  std::vector<uint8_t> header;
  zab::ByteWriter out(header);
  WriteHeader(options_, count_, out);
  const uint8_t* count = header.data() + header.size() - 4;
  if (::pwrite(fd_, count, 4, start_ + static_cast<int64_t>(header.size()) - 4) != 4) ok_ = false;
  return ok_;
}

PackEntry EntryFromPackSample(const zab::PackSample& sample) {
  PackEntry entry = EntryAttributesFromPackSample(sample);
  entry.pcm = sample.data;
  return entry;
}

PackEntry EntryAttributesFromPackSample(const zab::PackSample& sample) {
  PackEntry entry;
  entry.bits = sample.bits;
  entry.channels = sample.channels;
  entry.rate = sample.rate;
  entry.name = std::string(sample.Name());
  std::memcpy(entry.signature.data(), sample.signature.data(), zab::kSignatureBytes);
  return entry;
}

}  // namespace zab
