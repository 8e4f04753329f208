// What each fuzz target does with one input, shared by the fuzzers and by the
// regression test that replays every kept finding. Each Run* function feeds
// the input to its entry point and checks the promises that hold for any
// input; a broken promise aborts (a fuzzer reports it as a crash, the
// regression test as a failure).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "container/orn_pack.h"
#include "convert/format_table.h"
#include "convert/tune_converter.h"
#include "zabdll/library_state.h"
#include "lzo/lzo_block.h"
#include "module_targets.h"
#include "pack/password_sum.h"
#include "pack/sample_pack.h"
#include "pack/vorbis_decode.h"
#include "pack/pack_writer.h"
#include "stats.h"
#include "stream/byte_stream.h"
#include "support/fixture_modules.h"
#include "support/fixture_pack.h"
#include "zabdll.h"

namespace zabfuzz {

// The fixtures come from the test-support library.
using namespace zabtest;

// A broken promise names its line before it aborts, so that a finding says
// which promise it broke.
inline void Check(bool condition, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "broken promise at %s:%d\n", file, line);
  std::abort();
}

inline const TempDir& HarnessDir() {
  static TempDir dir(true);
  return dir;
}

// The library initialised once, for a caller that gets the container calls
// too, so every harness can run in one process.
inline void EnsureLibrary() {
  static bool initialised = InitZABDll(1, 4) == 0;
  Check(initialised && zab::State().initialised);
}

// --- Module handlers -------------------------------------------------------

// The handler's extent of a module is an answer from the bytes present: a
// walk that had to read past the end says so (not exact, its end past the
// file's); a prefix cut anywhere before the extent is seen as cut short (or,
// without the format's signature, as not of the format), and a prefix that
// holds the whole extent answers as the whole file does.
inline void CheckExtentOfPrefix(const zab::FormatHandler& handler, std::span<const uint8_t> data,
                                const zab::ModuleExtent& whole, size_t length) {
  const zab::ModuleExtent part = handler.Extent(data.first(length));
  if (whole.known && whole.exact && whole.end <= length) {
    Check(part.known && part.exact && part.end == whole.end);
  } else {
    Check(!part.known || part.end > length);
  }
}

inline void CheckExtent(const zab::FormatHandler& handler, std::span<const uint8_t> data) {
  const zab::ModuleExtent whole = handler.Extent(data);
  if (!whole.known) {
    Check(whole.end == 0);
    return;
  }
  if (!whole.exact) Check(whole.end > data.size());
  if (data.empty()) return;
  const size_t reach = static_cast<size_t>(std::min<uint64_t>(whole.end, data.size()));
  if (reach > 0) CheckExtentOfPrefix(handler, data, whole, reach - 1);
  if (reach < data.size()) CheckExtentOfPrefix(handler, data, whole, reach);
  CheckExtentOfPrefix(handler, data, whole, data.size() / 2);
}

// SampleOffsets and Import of one handler, then the tune writer on what it
// imported, as ZABConvertMOD runs them. A module that imports is held whole,
// with every slot a copy of the bytes its list entry names, and the copies
// add up to the file at most.
inline void RunModule(zab::ModuleType type, std::span<const uint8_t> data) {
  auto lister = zab::CreateHandler(type);
  zab::SampleOffsetList list;
  int32_t listed = lister->SampleOffsets(data, list);
  if (listed != 0) Check(list.count() == 0);
  for (const auto& e : list.entries) Check(e.byteLength != 0);
  CheckExtent(*lister, data);

  auto importer = zab::CreateHandler(type);
  zab::ModuleImage image;
  if (importer->Import(data, image) == 0) {
    Check(listed == 0);
    Check(image.bytes.size() == data.size() && std::equal(data.begin(), data.end(), image.bytes.begin()));
    Check(image.sourceLengths.size() == image.slots.size() && image.slots.size() == list.count());
    Check(image.title[image.title.size() - 1] == 0);
    // The copies of the samples never add up to more than the file.
    uint64_t copied = 0;
    for (const auto& slot : image.slots) copied += slot.length();
    Check(copied <= data.size());
    for (uint32_t i = 0; i < list.count(); ++i) {
      const auto& e = list.entries[i];
      const auto& slot = image.slots[i];
      Check(slot.length() <= e.byteLength);
      Check(e.position <= data.size() && slot.length() <= data.size() - e.position);
      Check(std::memcmp(slot.data.data(), data.data() + e.position, slot.length()) == 0);
    }
  }

  static zab::TuneConverter converter;
  converter.ClearPackCache();
  if (converter.LoadFromMemory(data, type) != 0) return;
  Stats::Count("modules_loaded");
  zab::OutputBuffer tune;
  if (converter.BuildOutput(tune, true) == 0) Stats::Count("tunes_written");
}

// --- Tune reader -----------------------------------------------------------

// A tune against the fixed pack held as the converter's pack stream (as an
// open container supplies it), so it gets past the pack load; one that loads
// is built back into its module. A failed load leaves the converter empty.
inline void RunTune(std::span<const uint8_t> data) {
  static zab::TuneConverter converter;
  const Bytes& pack = FixedPackBytes();
  auto packStream = zab::ByteStream::OpenMemoryReader(pack.data(), static_cast<uint32_t>(pack.size()));
  converter.SetPackStream(packStream.get());
  int32_t status = converter.LoadFromMemory(data, zab::kTypeZal);
  converter.SetPackStream(nullptr);
  if (status != 0) {
    Check(!converter.loaded() && converter.image().bytes.empty() && converter.image().slots.empty());
    return;
  }
  Stats::Count("tunes_loaded");
  zab::OutputBuffer module;
  if (converter.BuildOutput(module, false) == 0) Stats::Count("modules_built");
}

// --- Pack loader -----------------------------------------------------------

// Input: the pack's bytes, then the wanted list (one byte per index), then a
// byte whose low 7 bits count the list (bit 7 adds the indices 16661 and
// 0xFFFFFFFF), then the password sum as a signed byte.
struct PackInput {
  std::span<const uint8_t> pack;
  std::vector<uint32_t> wanted;
  std::span<const uint8_t> trailer;
  int8_t passwordSum = 0;
};

inline bool SplitPackInput(std::span<const uint8_t> data, PackInput& in) {
  if (data.size() < 2) return false;
  size_t size = data.size();
  in.passwordSum = static_cast<int8_t>(data[size - 1]);
  uint8_t control = data[size - 2];
  size_t listed = std::min<size_t>(control & 0x7F, size - 2);
  size_t packSize = size - 2 - listed;
  in.pack = data.first(packSize);
  in.trailer = data.subspan(packSize);
  in.wanted.clear();
  for (size_t i = 0; i < listed; ++i) in.wanted.push_back(data[packSize + i]);
  if (control & 0x80) {
    in.wanted.push_back(16661);
    in.wanted.push_back(0xFFFFFFFFu);
  }
  return true;
}

inline bool SameEntry(const zab::PackSample& a, const zab::PackSample& b) {
  return a.data == b.data && a.signature == b.signature && a.bits == b.bits && a.channels == b.channels &&
         a.kind == b.kind && a.storedSize == b.storedSize && a.fileSize == b.fileSize && a.name == b.name &&
         a.rate == b.rate;
}

// LoadStream from wherever the stream stands; a failure keeps nothing, a
// success gives data only to wanted entries, and a second load of the same
// stream gives the same entries.
inline void RunPack(std::span<const uint8_t> data) {
  PackInput in;
  if (!SplitPackInput(data, in)) return;
  auto stream = zab::ByteStream::OpenMemoryReader(in.pack.data(), static_cast<uint32_t>(in.pack.size()));
  zab::SamplePack pack;
  pack.SetKey(in.passwordSum);
  stream->SeekAbsolute(static_cast<uint32_t>(in.pack.size() / 2));
  int32_t status = pack.LoadStream(*stream, in.wanted);
  if (status != 0) {
    Check(status == 1 && !pack.loaded() && pack.count() == 0);
    return;
  }
  Check(pack.loaded());
  Stats::Count("packs_loaded");
  for (uint32_t i = 0; i < pack.count(); ++i) {
    const zab::PackSample& e = pack.entry(i);
    if (std::find(in.wanted.begin(), in.wanted.end(), i) == in.wanted.end()) Check(e.length() == 0);
    if (e.length() != 0) Check(e.storedSize == e.length());
    if (e.kind != 0 && e.length() != 0) Stats::Count("vorbis_entries_decoded");
  }
  std::vector<zab::PackSample> first = pack.entries();
  Check(pack.Clear() == 0 && !pack.loaded());
  Check(pack.LoadStream(*stream, in.wanted) == 0);
  Check(pack.count() == first.size());
  for (uint32_t i = 0; i < pack.count(); ++i) Check(SameEntry(first[i], pack.entry(i)));
}

// --- Vorbis decoder ----------------------------------------------------------

// The first byte picks the output width: 8, 16, or any other value.
inline int VorbisWidth(uint8_t b) {
  switch (b % 4) {
    case 0: return 8;
    case 1: return 16;
    case 2: return b;
    default: return 16;
  }
}

inline void RunVorbis(std::span<const uint8_t> data) {
  if (data.empty()) return;
  auto output = zab::ByteStream::OpenMemoryWriter();
  int width = VorbisWidth(data[0]);
  int32_t status = zab::DecodeVorbisSample(static_cast<uint32_t>(data.size() - 1), data.data() + 1, width, *output);
  Check(status == 0 || status == 1);
  if (width == 16) Check(output->size() % 2 == 0);
  if (output->size() != 0) Stats::Count("streams_with_pcm");
}

// --- LZO block -------------------------------------------------------------

// Input: a 32-bit capacity (the top byte ignored), then an LZO1X stream.
// Expansion yields at most the capacity and stores nothing on failure;
// compressing the stream's bytes and expanding them gives them back, and one
// byte less room fails.
inline void RunLzo(std::span<const uint8_t> data) {
  if (data.size() < 4) return;
  uint32_t capacity = uint32_t{data[0]} | (uint32_t{data[1]} << 8) | (uint32_t{data[2]} << 16);
  const uint8_t* stream = data.data() + 4;
  uint32_t length = static_cast<uint32_t>(data.size() - 4);

  const std::vector<uint8_t> untouched = {0xAB};
  std::vector<uint8_t> result = untouched;
  uint32_t resultLength = 0xDEADBEEF;
  int32_t status = zab::LzoExpand(stream, length, capacity, &result, &resultLength);
  if (status == 0) {
    Check(resultLength == result.size() && resultLength <= capacity);
    Stats::Count("blocks_expanded");
  } else {
    Check(status == zab::kLzoExpandFailed && result == untouched && resultLength == 0xDEADBEEF);
  }
  std::vector<uint8_t> packed;
  uint32_t packedLength = 0;
  Check(zab::LzoCompress(stream, length, zab::LzoLevel::Fast, &packed, &packedLength) == 0 &&
        packedLength == packed.size());
  std::vector<uint8_t> back;
  uint32_t backLength = 0;
  Check(zab::LzoExpand(packed.data(), packedLength, length, &back, &backLength) == 0);
  Check(backLength == length && std::equal(back.begin(), back.end(), stream));
  if (length > 0) Check(zab::LzoExpand(packed.data(), packedLength, length - 1, nullptr, nullptr) != 0);
  // The stored form, which the tools write for bytes that do not compress,
  // is an LZO1X stream like any other.
  std::vector<uint8_t> stored = zab::LzoStored(std::span<const uint8_t>(stream, length));
  Check(stored.size() == zab::LzoStoredLength(length));
  Check(zab::LzoExpand(stored.data(), static_cast<uint32_t>(stored.size()), length, &back, &backLength) == 0);
  Check(backLength == length && std::equal(back.begin(), back.end(), stream));
}

// --- Container -------------------------------------------------------------

inline void LookUpUnits(const zab::OrnPack& pack) {
  for (uint32_t i = 0; i < pack.count() && i < 16; ++i) {
    const zab::OrnUnit* unit = pack.UnitAt(i);
    Check(unit != nullptr);
    uint32_t found = pack.FindById(unit->Id());
    Check(found <= i || found == zab::NotFound);
  }
  Check(pack.UnitAt(pack.count()) == nullptr);
  for (uint8_t type = 0; type < 4; ++type) pack.FindByType(0, type);
}

// The reader and the look-ups, then ZABLoadORN and a conversion of each of the
// first units. A failed unit conversion leaves the container open and
// answering as before.
inline void RunContainer(std::span<const uint8_t> data) {
  EnsureLibrary();
  const std::string path = HarnessDir().File("in.orn");
  const std::string out = HarnessDir().File("out.mod");
  if (!WriteFile(path, data)) return;

  zab::OrnPack pack;
  if (pack.ReadFile(path) == 0) LookUpUnits(pack);

  if (ZABLoadORN(path.c_str()) != 0) {
    Check(ZABGetORNUnitType(0) == -1);
    return;
  }
  Check(ZABLoadORN(path.c_str()) == 10);
  for (int32_t i = 0; i < 4; ++i) {
    int32_t type = ZABGetORNUnitType(i);
    if (type < 0) break;
    int32_t result = ZABLoadORNUnit(i, out.c_str());
    Check(result == 0 || result == 4 || result == 6 || result == 13);
    if (result == 0) Stats::Count("units_converted");
    Check(ZABGetORNUnitType(i) == type);
  }
  Check(ZABCloseORN() == 0);
}

// --- Round trip ------------------------------------------------------------

inline void SetPassword(const char* text) {
  std::vector<char> buffer(text, text + std::strlen(text) + 1);
  ZABSetPassword(buffer.data());
}

// Input: one byte (the module format as RoundTripFormat reads it, bits 0-1
// and 4-7: 0 IT, 1 XM, 2 S3M, 3 MOD; bit 2 a compressed pack; bit 3 a
// scrambled pack under a password), then the module.
// A module that ZABConvertMOD accepts comes back byte for byte through its
// tune and a pack written from the pack cache.
inline void RunRoundTrip(std::span<const uint8_t> data) {
  EnsureLibrary();
  if (data.empty()) return;
  const uint8_t options = data[0];
  const std::string extension = LowerExtension(RoundTripFormat(options));
  const std::string module = HarnessDir().File("in" + extension);
  const std::string tune = HarnessDir().File("song.zab");
  const std::string packPath = HarnessDir().File("pack.dul");
  const std::string back = HarnessDir().File("back" + extension);
  std::span<const uint8_t> moduleBytes = data.subspan(1);
  if (!WriteFile(module, moduleBytes)) return;

  zab::TuneConverter& converter = *zab::State().converter;
  converter.ClearPackCache();
  const bool scrambled = options & 8;
  SetPassword(scrambled ? "Fuzz" : "");
  converter.SetPackName("pack.dul");
  if (ZABConvertMOD(module.c_str(), tune.c_str()) != 0) return;
  Stats::Count("modules_accepted");

  zab::PackOptions packOptions;
  packOptions.compressed = options & 4;
  packOptions.scrambled = scrambled;
  packOptions.passwordSum = scrambled ? zab::PasswordSum("Fuzz") : 0;
  std::vector<zab::PackEntry> entries;
  for (const zab::PackSample& sample : converter.pack().entries())
    entries.push_back(zab::EntryFromPackSample(sample));
  Check(WriteFile(packPath, zab::WritePack(packOptions, entries)));

  Check(ZABConvertZAB(tune.c_str(), back.c_str(), 1) == 0);
  Bytes rebuilt = ReadFile(back);
  Check(rebuilt.size() == moduleBytes.size() && std::equal(rebuilt.begin(), rebuilt.end(), moduleBytes.begin()));
  Stats::Count("round_trips_checked");
}

}  // namespace zabfuzz
