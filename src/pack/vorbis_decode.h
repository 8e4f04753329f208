// DecodeVorbisSample: an Ogg Vorbis stream in memory (one logical stream or a
// chain) to interleaved signed 8- or 16-bit PCM appended to a memory writer.
#pragma once

#include <cstdint>

namespace zab {

class ByteStream;

// 0 on success, 1 when the input is not Ogg Vorbis or its headers are broken.
// The output keeps whatever was decoded before a failure. An output width of
// 8 gives signed 8-bit values; every other width gives signed 16-bit
// little-endian values. Decoding stops once the output holds `outputLimit`
// bytes or more: the pack loader cuts the PCM to the entry's length anyway,
// so a stream cannot make it collect more than it keeps.
int32_t DecodeVorbisSample(uint32_t inputLength, const uint8_t* input, int outputWidth, ByteStream& output,
                           uint32_t outputLimit = 0xFFFFFFFFu);

// The conversion of one decoded value: scaled, truncated toward zero, clamped.
// Values that are not numbers become 0.
int16_t VorbisValueTo16(float x);
int8_t VorbisValueTo8(float x);

}  // namespace zab
