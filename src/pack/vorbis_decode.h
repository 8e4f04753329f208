// DecodeVorbisSample: an Ogg Vorbis stream in memory (one logical stream or a
// chain) to interleaved signed 8- or 16-bit PCM appended to a memory writer.
#pragma once

#include <cstdint>

namespace zab {

class ByteStream;

// 0 on success, 1 when the input is not Ogg Vorbis or its headers are broken.
// The output keeps whatever was decoded before a failure.
int32_t DecodeVorbisSample(uint32_t inputLength, const uint8_t* input, int outputWidth, ByteStream& output);

}  // namespace zab
