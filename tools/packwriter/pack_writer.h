// Writes DUL sample packs of every version the reader accepts (0.x, 1.0 to
// 1.36): raw or Ogg Vorbis-coded entries, LZO1X-compressed or not, scrambled
// with a password's key or not. The library only reads packs; the tests and
// the zab tool write them with this.
#pragma once

#include <array>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format_limits.h"

namespace zab {
struct PackSample;
}

namespace zabtools {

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
};

// The whole pack file. Fields the version lacks are left out.
std::vector<uint8_t> WritePack(const PackOptions& options, std::span<const PackEntry> entries);

// Ogg Vorbis stream of signed PCM (8-bit, or 16-bit little-endian; mono or
// stereo) at the given VBR quality; empty on failure. A rate of 0 encodes as
// 8363 Hz, others are clamped into libvorbisenc's range.
std::vector<uint8_t> EncodeVorbis(std::span<const uint8_t> pcm, uint16_t bits, uint16_t channels, uint32_t rate,
                                  float quality);

// The sum ZABSetPassword computes: lower-cased ASCII letters, bytes as signed 8-bit.
int32_t PasswordSum(std::string_view password);

// An entry holding a cache entry's PCM and attributes (raw, not Vorbis).
PackEntry EntryFromPackSample(const zab::PackSample& sample);

}  // namespace zabtools
