// Pack test builders.
#include "support/pack_fixtures.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>

#include "pack/sample_pack.h"
#include "pack/vorbis_decode.h"
#include "stream/byte_stream.h"
#include "tune/sample_match.h"

namespace zabtest {

std::vector<uint8_t> MakeSinePcm(uint32_t frames, uint16_t bits, uint16_t channels, uint32_t period,
                                 double amplitude) {
  std::vector<uint8_t> pcm;
  pcm.reserve(size_t{frames} * channels * (bits / 8));
  for (uint32_t j = 0; j < frames; ++j) {
    for (uint16_t c = 0; c < channels; ++c) {
      // With the defaults, frame 25 of channel 1 is a quarter of its 100-frame cycle: x is 0.7,
      // which in 16 bits rounds to 22937 (0x5999) and is stored as 99 59.
      double x = amplitude * std::sin(2.0 * std::numbers::pi * j / (double(period) * (c + 1)));
      if (bits == 8) {
        // Going through int8_t keeps the two's complement pattern: -0.7 gives -89, stored as 167.
        pcm.push_back(static_cast<uint8_t>(static_cast<int8_t>(std::lround(x * 127))));
      } else {
        auto v = static_cast<uint16_t>(static_cast<int16_t>(std::lround(x * 32767)));
        pcm.push_back(static_cast<uint8_t>(v));
        pcm.push_back(static_cast<uint8_t>(v >> 8));
      }
    }
  }
  return pcm;
}

std::vector<uint8_t> SilentPack(uint32_t count, uint32_t length) {
  zab::PackEntry silence = MakeRawEntry(std::vector<uint8_t>(length, 0), 8, 1, "silence");
  // Replaces the seeded placeholder with a signature computed from the PCM. Channels come before
  // bits here, the reverse of MakeRawEntry.
  silence.signature = zab::ComputeSignature(silence.pcm, 1, 8, length);
  zab::PackOptions options;
  options.compressed = true;
  return zab::WritePack(options, std::vector<zab::PackEntry>(count, silence));
}

std::vector<uint8_t> MakeRampBytes(uint32_t length, uint8_t first) {
  std::vector<uint8_t> bytes(length);
  // The cast does the wrapping: from a first byte of 250, index 6 holds 0.
  for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

zab::PackEntry MakeRawEntry(std::vector<uint8_t> pcm, uint16_t bits, uint16_t channels, const std::string& name,
                                 uint32_t rate, uint8_t seed) {
  zab::PackEntry e;
  e.pcm = std::move(pcm);
  e.bits = bits;
  e.channels = channels;
  e.rate = rate;
  e.name = name;
  // The signature is a run of capital letters unrelated to the PCM: seed 1 starts at B and reaches
  // A again at index 25. Seeds that differ by a multiple of 26 give the same signature, so entries
  // meant to be distinct need other seeds.
  for (size_t i = 0; i < e.signature.size(); ++i) e.signature[i] = static_cast<uint8_t>('A' + (seed + i) % 26);
  return e;
}

zab::PackEntry MakeVorbisEntry(std::vector<uint8_t> stream, uint32_t pcmLength, uint16_t bits,
                                    uint16_t channels, const std::string& name, uint8_t seed) {
  // The entry has no PCM of its own and a fixed rate of 22050. The length recorded below is not
  // compared with the stream, so a test can make the two disagree.
  zab::PackEntry e = MakeRawEntry({}, bits, channels, name, 22050, seed);
  e.vorbis = true;
  e.vorbisStream = std::move(stream);
  e.pcmLength = pcmLength;
  return e;
}

zab::PackEntry MakeEmptyEntry() {
  zab::PackEntry e;
  // The other fields keep their defaults, with no signature filled in.
  e.empty = true;
  return e;
}

std::vector<uint8_t> DecodeAll(std::span<const uint8_t> stream, int outputWidth, int32_t* result) {
  auto writer = zab::ByteStream::OpenMemoryWriter();
  int32_t r = zab::DecodeVorbisSample(static_cast<uint32_t>(stream.size()), stream.data(), outputWidth, *writer);
  // The bytes written are returned whatever the decoder's result, so a caller that must tell
  // failure from short output has to pass `result`.
  if (result) *result = r;
  return writer->TakeBuffer();
}

int32_t LoadPackBytes(zab::SamplePack& cache, std::span<const uint8_t> pack, std::span<const uint32_t> wanted) {
  // The reader is a local and ends with this call, while what was loaded is left in the caller's
  // `cache`.
  auto reader = zab::ByteStream::OpenMemoryReader(pack.data(), static_cast<uint32_t>(pack.size()));
  return cache.LoadStream(*reader, wanted);
}

std::string WritePackFile(const TempDir& dir, const std::string& name, const zab::PackOptions& options,
                          std::span<const zab::PackEntry> entries) {
  std::string path = dir.File(name);
  WriteFile(path, zab::WritePack(options, entries));
  return path;
}

}  // namespace zabtest
