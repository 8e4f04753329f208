// Ready-made fixture files on top of the builders: a MOD, S3M, XM and IT of
// fixed samples, tunes of them, the pack that holds their samples and a
// container, shared by the fuzzers' seed generator and harness and by the
// hostile-input, nothing-lost and regression tests. Each samples' bytes are
// recognisable, so a test can damage exactly the bytes that matter.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "convert/format_table.h"
#include "lzo/lzo_block.h"
#include "stream/byte_reader.h"
#include "support/files.h"
#include "support/module_builders.h"
#include "support/pack_model.h"
#include "support/tracker_builders.h"

namespace zabtest {

using Bytes = std::vector<uint8_t>;

inline void PutU16LE(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutU16BE(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void PutText(Bytes& out, std::string_view text, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}
inline void SetU16LE(Bytes& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void SetU32LE(Bytes& out, size_t at, uint32_t v) {
  for (size_t k = 0; k < 4; ++k) out[at + k] = static_cast<uint8_t>(v >> (8 * k));
}
inline void PadTo(Bytes& out, size_t size) {
  if (out.size() < size) out.resize(size, 0);
}

// PCM that no other sample of a fixture repeats: a ramp seeded by `seed`.
inline Bytes SamplePcm(size_t length, uint32_t seed) {
  Bytes pcm(length);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    pcm[i] = static_cast<uint8_t>((i * (seed + 3)) ^ (x >> 24));
  }
  return pcm;
}

// 31-sample MOD with the given sample lengths in bytes (even), `patterns`
// patterns played in order; sample i holds SamplePcm(length, i + 1).
inline Bytes MakeFixtureMod(const std::vector<uint32_t>& sampleBytes, std::string_view signature = "M.K.",
                            uint8_t patterns = 1) {
  ModFixture fixture;
  fixture.title = "fixture mod";
  fixture.signature = std::string(signature);
  fixture.songLength = patterns;
  fixture.restart = 127;
  for (uint8_t i = 0; i < patterns; ++i) fixture.orders[i] = i;
  for (size_t i = 0; i < sampleBytes.size(); ++i)
    fixture.samples.push_back({"sample " + std::to_string(i), SamplePcm(sampleBytes[i], static_cast<uint32_t>(i + 1))});
  return MakeMod(fixture);
}

struct TrackerSample {
  uint32_t frames = 0;
  bool sixteenBit = false;
  bool stereo = false;
  bool compressed = false;  // IT only
  uint32_t rate = 8363;
};

inline uint32_t SampleBytes(const TrackerSample& s) {
  return s.frames * (s.sixteenBit ? 2 : 1) * (s.stereo ? 2 : 1);
}

// S3M with one PCM instrument per sample (and an empty one after the
// first); sample k holds SamplePcm(bytes, k + 11).
inline Bytes MakeFixtureS3m(const std::vector<TrackerSample>& samples) {
  zab::test::S3mModule module{.title = "fixture s3m"};
  for (size_t k = 0; k < samples.size(); ++k) {
    const TrackerSample& s = samples[k];
    module.instruments.push_back({.fileName = "SAMPLE.RAW",
                                  .length = s.frames,
                                  .flags = static_cast<uint8_t>((s.stereo ? 2 : 0) | (s.sixteenBit ? 4 : 0)),
                                  .rate = s.rate,
                                  .data = SamplePcm(SampleBytes(s), static_cast<uint32_t>(k + 11))});
    if (k == 0) module.instruments.push_back({.type = 0, .fileName = ""});
  }
  return zab::test::MakeS3m(module).bytes;
}

// XM with one empty pattern, one instrument without samples and one holding
// all the samples; sample k holds SamplePcm(bytes, k + 21).
inline Bytes MakeFixtureXm(const std::vector<TrackerSample>& samples) {
  zab::test::XmInstrument holder{.headerSize = 263};
  for (size_t k = 0; k < samples.size(); ++k) {
    const TrackerSample& s = samples[k];
    holder.samples.push_back({.name = "xm sample " + std::to_string(k),
                              .length = SampleBytes(s),
                              .finetune = static_cast<int8_t>(k * 16),
                              .type = static_cast<uint8_t>((s.sixteenBit ? 0x10 : 0) | (s.stereo ? 0x20 : 0)),
                              .relativeNote = static_cast<int8_t>(static_cast<int>(k) - 1),
                              .data = SamplePcm(SampleBytes(s), static_cast<uint32_t>(k + 21))});
  }
  zab::test::XmModule module{.moduleName = "fixture xm", .patternSizes = {4}, .instruments = {{.headerSize = 29}, holder}};
  return zab::test::MakeXm(module).bytes;
}

// IT with no instruments and one sample header per sample; sample k holds
// SamplePcm(bytes, k + 31), a compressed one frames / 2 + 2 bytes of it.
inline Bytes MakeFixtureIt(const std::vector<TrackerSample>& samples) {
  zab::test::ItModule module{.songName = "fixture it"};
  for (size_t k = 0; k < samples.size(); ++k) {
    const TrackerSample& s = samples[k];
    const uint32_t bytes = s.compressed ? s.frames / 2 + 2 : SampleBytes(s);
    module.samples.push_back(
        {.fileName = "SAMPLE.WAV",
         .flags = static_cast<uint8_t>(1 | (s.sixteenBit ? 2 : 0) | (s.stereo ? 4 : 0) | (s.compressed ? 8 : 0)),
         .frames = s.frames,
         .rate = s.rate,
         .data = SamplePcm(bytes, static_cast<uint32_t>(k + 31))});
  }
  return zab::test::MakeIt(module).bytes;
}

// A MOD stripped as the tune writer strips it, with a tune of it whose
// records take every sample whole from entries 0, 1, ... of `pack`, which
// this fills with raw entries holding the samples.
struct ModTuneFixture {
  Bytes module;
  Bytes tune;
  PackModel pack;
  TuneFixture fixture;  // what `tune` was made from, for variations
};

inline ModTuneFixture MakeModTune(const std::vector<uint32_t>& sampleBytes, uint8_t minor = 20,
                                  std::string packName = "pack.dul") {
  ModTuneFixture f;
  f.module = MakeFixtureMod(sampleBytes);
  TuneFixture t;
  t.minor = minor;
  t.packName = std::move(packName);
  size_t position = 20 + 31 * 30 + 2 + 128 + 4 + 1024;
  Bytes stripped(f.module.begin(), f.module.begin() + static_cast<long>(position));
  uint32_t index = 0;
  for (uint32_t bytes : sampleBytes) {
    if (bytes == 0) continue;
    PackModelEntry e;
    e.stream.assign(f.module.begin() + static_cast<long>(position),
                    f.module.begin() + static_cast<long>(position + bytes));
    e.pcmLength = bytes;
    f.pack.entries.push_back(e);
    t.records.push_back({index++, bytes, static_cast<uint32_t>(position), 0, 0, 100});
    stripped.insert(stripped.end(), {'Z', 'A', 'B', '_'});
    t.sizeDelta += 4 - static_cast<int32_t>(bytes);
    position += bytes;
  }
  t.image = stripped;
  f.tune = MakeTune(t);
  f.fixture = t;
  return f;
}

// The samples of the fixture modules, in the builders' order.
inline const std::vector<uint32_t> kModSampleBytes = {1000, 0, 2000, 600};
inline const std::vector<TrackerSample> kTrackerSamples = {
    {1000, false, false}, {600, true, false}, {500, false, true}, {700, true, true}};

inline PackModelEntry RawEntry(Bytes pcm, uint8_t bits, uint8_t channels, std::string_view name) {
  PackModelEntry e;
  e.pcmLength = static_cast<uint32_t>(pcm.size());
  e.stream = std::move(pcm);
  e.bits = bits;
  e.channels = channels;
  e.rate = 8363;
  std::copy_n(name.begin(), std::min(name.size(), e.name.size()), e.name.begin());
  return e;
}

// A 1.36 pack holding every sample of the fixture modules whole: first the
// MOD's (so MakeModTune's records name entries 0, 1, 2), then the S3M's,
// XM's and IT's, then an empty entry, a tiny one, one of length 0 and, when
// given, a Vorbis-coded one.
inline PackModel FixturePack(const Bytes& vorbisStream = {}, uint32_t vorbisPcmLength = 0) {
  PackModel m;
  for (size_t i = 0; i < kModSampleBytes.size(); ++i)
    if (kModSampleBytes[i] != 0)
      m.entries.push_back(RawEntry(SamplePcm(kModSampleBytes[i], static_cast<uint32_t>(i + 1)), 8, 1, "mod"));
  for (uint32_t base : {11u, 21u, 31u})
    for (size_t k = 0; k < kTrackerSamples.size(); ++k) {
      const TrackerSample& s = kTrackerSamples[k];
      m.entries.push_back(RawEntry(SamplePcm(SampleBytes(s), static_cast<uint32_t>(k) + base),
                                   s.sixteenBit ? 16 : 8, s.stereo ? 2 : 1, "tracker"));
    }
  PackModelEntry empty;
  empty.empty = true;
  m.entries.push_back(empty);
  m.entries.push_back(RawEntry(SamplePcm(10, 99), 8, 1, "tiny"));
  m.entries.push_back(RawEntry({}, 16, 1, "nothing"));
  if (!vorbisStream.empty()) {
    PackModelEntry v = RawEntry(vorbisStream, 16, 1, "vorbis");
    v.kind = 1;
    v.pcmLength = vorbisPcmLength;
    m.entries.push_back(v);
  }
  return m;
}

// A tune of `module` as the tune writer lays it out: the samples that the
// format's handler lists replaced by "ZAB_", record i naming pack entry
// indexFor(i) whole. Empty when the handler cannot list the samples.
template <class IndexFor>
inline Bytes TuneFromModule(const Bytes& module, zab::ModuleType type, IndexFor indexFor,
                            std::string packName = "pack.dul") {
  auto handler = zab::CreateHandler(type);
  zab::SampleOffsetList list;
  if (!handler || handler->SampleOffsets(module, list) != 0) return {};
  TuneFixture t;
  t.packName = std::move(packName);
  t.sourceExtension = zab::ExtensionOf(type);
  Bytes image = module;
  int64_t delta = 0;
  for (uint32_t i = 0; i < list.count(); ++i) {
    const auto& e = list.entries[i];
    int64_t at = int64_t{e.position} + delta;
    if (at < 0 || !zab::FitsIn(image.size(), static_cast<uint64_t>(at), e.byteLength)) return {};
    Bytes marked;
    zab::Splice(image, static_cast<uint32_t>(at), e.byteLength,
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ZAB_"), 4), marked);
    image.swap(marked);
    delta += 4 - int64_t{e.byteLength};
    t.records.push_back({indexFor(i), e.byteLength, e.position, 0, 0, 100});
  }
  t.image = std::move(image);
  t.sizeDelta = static_cast<int32_t>(delta);
  return MakeTune(t);
}

// A container: "ORN1", version 1.0, banner, then the units.
struct OrnUnitBytes {
  uint8_t type = 1;
  std::string id;
  Bytes data;
};

inline Bytes MakeOrn(const std::vector<OrnUnitBytes>& units) {
  Bytes out = {'O', 'R', 'N', '1', 1, 0};
  PutText(out, "fixture container", 100);
  PutU32(out, static_cast<uint32_t>(units.size()));
  for (const OrnUnitBytes& u : units) {
    out.push_back(u.type);
    PutText(out, u.id, 8);
    PutU32(out, static_cast<uint32_t>(u.data.size()));
    out.insert(out.end(), u.data.begin(), u.data.end());
  }
  return out;
}

}  // namespace zabtest
