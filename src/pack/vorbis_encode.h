// EncodeVorbis: signed PCM to an Ogg Vorbis stream, for the pack writer's
// Vorbis entries (the reader's side is vorbis_decode.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zab {

// Ogg Vorbis stream of signed PCM (8-bit, or 16-bit little-endian; mono or
// stereo) at the given VBR quality; empty on failure. A rate of 0 encodes as
// 8363 Hz, others are clamped into libvorbisenc's range.
std::vector<uint8_t> EncodeVorbis(std::span<const uint8_t> pcm, uint16_t bits, uint16_t channels, uint32_t rate,
                                  float quality);

}  // namespace zab
