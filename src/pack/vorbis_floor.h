// Vorbis entries held to a floor: the lowest quality, from a start upward,
// whose decoded PCM comes within a signal-to-noise ratio of the entry's own
// PCM, and the quality a stored stream was coded at, read back from its
// identification header. The writers' side only (libvorbisenc).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zab {

// The search climbs from the start quality in steps of a tenth of libvorbis's
// scale (one step of oggenc's -q), the last step ending at 1.0.
inline constexpr float kFloorQualityStep = 0.1f;
inline constexpr float kHighestVorbisQuality = 1.0f;

// Signal-to-noise ratio in dB of `decoded` against `original`, both signed
// PCM of `bits` (16: little-endian), over every value of `original`:
// +infinity when they are equal, -infinity for silence that came back as
// anything else.
double SignalToNoise(std::span<const uint8_t> original, std::span<const uint8_t> decoded, uint16_t bits);

// The PCM a reader gets from a Vorbis entry: the stream decoded, cut or
// padded with zeros to `pcmLength`.
std::vector<uint8_t> DecodedAsRead(std::span<const uint8_t> stream, uint16_t bits, uint32_t pcmLength);

struct FloorChoice {
  float startQuality = 0.3f;  // libvorbis's scale, -0.1 to 1.0
  double minSnr = 0;          // dB
  // The stream must be at most this long (a quarter saved: three quarters of
  // the PCM); none at all when it cannot be coded within it.
  uint64_t mostBytes = UINT64_MAX;
};

enum class FloorOutcome {
  Coded,       // `stream` holds it, at `quality`, `snr` at or above the floor
  BelowFloor,  // no quality reaches the floor: stays raw
  TooLarge,    // the quality that reaches it does not save enough: stays raw
  NotCoded,    // libvorbisenc refused the PCM
};

struct FloorResult {
  FloorOutcome outcome = FloorOutcome::NotCoded;
  std::vector<uint8_t> stream;
  float quality = 0;
  double snr = 0;    // of the stream kept; for one that stays raw, of the last tried
  int encodings = 0;  // streams coded and decoded on the way
};

// The stream of the lowest quality on the scale above (start, start + step,
// ..., 1.0) whose PCM, decoded as a reader decodes it, is at least
// `minSnr` from `pcm`. Bisection over the qualities above the start once
// the start falls short, taking a higher quality to give at least the ratio
// of a lower and at least its bytes: a stream too long at a quality that
// falls short ends the search (every one that reaches the floor is longer).
// The answer depends on the entry alone, never on what was searched before
// it, so a pack comes out the same whatever order its entries are coded in.
FloorResult CodeAboveFloor(std::span<const uint8_t> pcm, uint16_t bits, uint16_t channels, uint32_t rate,
                           const FloorChoice& choice);

// The quality on libvorbis's scale that EncodeVorbis coded a stream at, read
// from the nominal bitrate its identification header records (libvorbisenc
// derives that from the quality, the channels and the rate alone), to the
// nearest hundredth; none for a stream whose header is not one EncodeVorbis
// writes for any quality, and for rates above 50 kHz, where libvorbisenc
// records no nominal bitrate.
std::optional<float> QualityOfStream(std::span<const uint8_t> stream);

}  // namespace zab
