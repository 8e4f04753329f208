// Writes DUL sample packs of every version the reader accepts (0.x, 1.0 to
// 1.36): raw or Ogg Vorbis-coded entries, LZO1X-compressed or not, scrambled
// with a password's key or not. libzab, the tests and the fuzzers
// write them with this; libzabdll only reads packs and does not link it.
#pragma once

#include <array>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format_limits.h"
#include "lzo/lzo_block.h"
#include "pack/vorbis_encode.h"

namespace zab {

struct PackSample;

struct PackEntry {
  std::vector<uint8_t> pcm;  // interleaved PCM, 16-bit values little-endian
  uint16_t bits = 8;
  uint16_t channels = 1;
  uint32_t rate = 0;
  std::string name;
  std::array<uint8_t, zab::kSignatureBytes> signature{};
  bool empty = false;       // written as kind 62 (from 1.29); pcm is ignored
  bool vorbis = false;      // stored Ogg Vorbis-coded (from 1.28, where kinds exist)
  float vorbisQuality = 0.4f;  // libvorbisenc's VBR quality, -0.1 to 1.0
  uint8_t vorbisKind = 1;   // the kind byte of a Vorbis entry (any value but 0, and 62 only in 1.28)
  // Stored as the Vorbis stream as it is instead of encoding pcm (chains,
  // broken streams); pcm then only gives the recorded PCM length.
  std::vector<uint8_t> vorbisStream;
  // The PCM length a 1.28+ entry records; pcm's size when not given.
  std::optional<uint32_t> pcmLength;
};

struct PackOptions {
  uint8_t major = 1;
  uint8_t minor = 36;
  bool compressed = false;   // every stored stream LZO1X-compressed
  bool scrambled = false;    // from 1.23: every stored stream shifted by the key
  int32_t passwordSum = 0;   // the key is zab::SamplePack::KeyFromSum(passwordSum), whose
                             // modulus zab::kPackKeyModulus the reader shares
  // The compressor of a compressed pack. Whatever the level, an entry's block
  // holds its stream as it is (an LZO1X literal run) when compressing would
  // not make it smaller.
  zab::LzoLevel level = zab::LzoLevel::Fast;
};

// The whole pack file. Fields the version lacks are left out.
std::vector<uint8_t> WritePack(const PackOptions& options, std::span<const PackEntry> entries);
// The header WritePack writes for `count` entries, which PackEntryBytes' entries
// then follow.
std::vector<uint8_t> PackHeaderBytes(const PackOptions& options, uint32_t count);

// One entry as the pack stores it (what WritePack writes for it); `pcm`
// stands for entry.pcm. Safe to call on several threads at once.
std::vector<uint8_t> PackEntryBytes(const PackOptions& options, const PackEntry& entry, std::span<const uint8_t> pcm);

// Writes a pack to a file descriptor entry by entry, as the entries are made:
// the header first with a count of 0, each entry as it is added, and the
// count patched in by Finish. Only the entry being written is ever held. The
// descriptor stays the caller's: it syncs, closes and renames the file, so a
// pack is written into a temporary file beside its target first.
class PackStreamWriter {
 public:
  // Writes the header at the descriptor's current offset.
  PackStreamWriter(int fd, const PackOptions& options);

  // The entry's attributes, with its PCM taken from `pcm` (entry.pcm is not
  // read) or from entry.pcm. False once a write has failed; errno tells why.
  bool Add(const PackEntry& entry, std::span<const uint8_t> pcm);
  bool Add(const PackEntry& entry) { return Add(entry, entry.pcm); }
  // An entry already serialised by PackEntryBytes with this writer's options,
  // so that entries can be compressed on other threads and written in order.
  bool AddBytes(std::span<const uint8_t> entryBytes);
  // Patches the count into the header. False when any write failed.
  bool Finish();

  bool ok() const { return ok_; }
  uint32_t count() const { return count_; }
  uint64_t bytesWritten() const { return written_; }

 private:
  bool Put(std::span<const uint8_t> bytes);

  int fd_;
  PackOptions options_;
  int64_t start_ = 0;        // the header's offset in the file
  uint32_t count_ = 0;
  uint64_t written_ = 0;
  bool ok_ = true;
  std::vector<uint8_t> buffer_;  // one entry's bytes, reused
};

// An entry holding a cache entry's PCM and attributes (raw, not Vorbis).
PackEntry EntryFromPackSample(const zab::PackSample& sample);
// The same without the PCM, for a writer given the PCM apart.
PackEntry EntryAttributesFromPackSample(const zab::PackSample& sample);

}  // namespace zab
