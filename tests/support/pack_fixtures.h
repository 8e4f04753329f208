// Builders for sample pack tests: PCM, pack entries, packs in memory and on
// disk. Shared by every area whose tests need a pack.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "pack/pack_writer.h"
#include "support/allocations.h"
#include "support/files.h"

namespace zab {
class SamplePack;
}

namespace zabtest {

// Signed PCM of a sine wave (8-bit, or 16-bit little-endian), channels
// interleaved; channel c runs at `period` * (c + 1) frames per cycle, so the
// channels differ.
std::vector<uint8_t> MakeSinePcm(uint32_t frames, uint16_t bits, uint16_t channels, uint32_t period = 50,
                                 double amplitude = 0.7);
// `length` bytes counting up from `first`, wrapping at 256: every byte's
// position is visible in its value.
std::vector<uint8_t> MakeRampBytes(uint32_t length, uint8_t first = 0);

// A raw entry with a signature derived from `seed`.
zab::PackEntry MakeRawEntry(std::vector<uint8_t> pcm, uint16_t bits, uint16_t channels,
                                 const std::string& name = "", uint32_t rate = 8363, uint8_t seed = 1);
// A Vorbis entry storing `stream` as is; the recorded PCM length is
// `pcmLength`.
zab::PackEntry MakeVorbisEntry(std::vector<uint8_t> stream, uint32_t pcmLength, uint16_t bits,
                                    uint16_t channels, const std::string& name = "", uint8_t seed = 2);
zab::PackEntry MakeEmptyEntry();

// What DecodeVorbisSample appends for `stream`.
std::vector<uint8_t> DecodeAll(std::span<const uint8_t> stream, int outputWidth, int32_t* result = nullptr);

// LoadStream over a memory reader of `pack`.
int32_t LoadPackBytes(zab::SamplePack& cache, std::span<const uint8_t> pack, std::span<const uint32_t> wanted);

// A compressed pack of `count` silent 8-bit mono entries of `length` bytes,
// each carrying its true signature, so that every check passes: the file
// holds about 4 KiB per MiB of them, which a load expands 256 times.
std::vector<uint8_t> SilentPack(uint32_t count, uint32_t length);

// Writes a pack built by WritePack; returns its path.
std::string WritePackFile(const TempDir& dir, const std::string& name, const zab::PackOptions& options,
                          std::span<const zab::PackEntry> entries);

}  // namespace zabtest
