// Small builders of the files the library reads, shared by the fuzzers' seed
// generator and the hostile-input, nothing-lost and regression tests. Each
// builder writes a minimal, well-formed file whose samples hold recognisable
// bytes, so a test can damage exactly the bytes that matter.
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

#include "convert/format_handler.h"
#include "lzo/lzo_block.h"
#include "stream/byte_reader.h"
#include "pack_model.h"

namespace zabfuzz {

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
  for (int k = 0; k < 4; ++k) out[at + k] = static_cast<uint8_t>(v >> (8 * k));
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

// 31-sample MOD with the given sample lengths in bytes (even), one pattern.
inline Bytes MakeMod(const std::vector<uint32_t>& sampleBytes, std::string_view signature = "M.K.",
                     uint8_t patterns = 1) {
  Bytes out;
  PutText(out, "fixture mod", 20);
  for (size_t i = 0; i < 31; ++i) {
    uint32_t bytes = i < sampleBytes.size() ? sampleBytes[i] : 0;
    PutText(out, "sample " + std::to_string(i), 22);
    PutU16BE(out, static_cast<uint16_t>(bytes / 2));
    out.push_back(0);   // finetune
    out.push_back(64);  // volume
    PutU16BE(out, 0);
    PutU16BE(out, 1);
  }
  out.push_back(patterns);  // song length
  out.push_back(127);
  for (int i = 0; i < 128; ++i) out.push_back(static_cast<uint8_t>(i < patterns ? i : 0));
  PutText(out, signature, 4);
  for (size_t i = 0; i < size_t{patterns} * 1024; ++i) out.push_back(static_cast<uint8_t>(i % 61));
  for (size_t i = 0; i < sampleBytes.size(); ++i) {
    Bytes pcm = SamplePcm(sampleBytes[i], static_cast<uint32_t>(i + 1));
    out.insert(out.end(), pcm.begin(), pcm.end());
  }
  return out;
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

// S3M with one PCM instrument per sample (and an empty one after the first).
inline Bytes MakeS3m(const std::vector<TrackerSample>& samples) {
  const uint16_t orders = 2;
  const uint16_t instruments = static_cast<uint16_t>(samples.size() + 1);
  Bytes out;
  PutText(out, "fixture s3m", 28);
  out.push_back(0x1A);
  out.push_back(16);
  PutU16LE(out, 0);
  PutU16LE(out, orders);
  PutU16LE(out, instruments);
  PutU16LE(out, 0);       // patterns
  PutU16LE(out, 0);       // flags
  PutU16LE(out, 0x1320);  // tracker
  PutU16LE(out, 2);       // unsigned samples
  PutText(out, "SCRM", 4);
  out.push_back(64);
  out.push_back(6);
  out.push_back(125);
  out.push_back(0xB0);
  PadTo(out, 96);
  out.push_back(0xFF);
  out.push_back(0xFF);
  size_t pointers = out.size();
  for (uint16_t i = 0; i < instruments; ++i) PutU16LE(out, 0);
  std::vector<size_t> headers;
  for (uint16_t i = 0; i < instruments; ++i) {
    PadTo(out, (out.size() + 15) / 16 * 16);
    headers.push_back(out.size());
    SetU16LE(out, pointers + 2 * i, static_cast<uint16_t>(out.size() / 16));
    out.resize(out.size() + 80, 0);
  }
  size_t sample = 0;
  for (uint16_t i = 0; i < instruments; ++i) {
    size_t h = headers[i];
    if (i == 1) continue;  // an empty instrument (type 0) between two samples
    const TrackerSample& s = samples[sample];
    PadTo(out, (out.size() + 15) / 16 * 16);
    out[h] = 1;
    std::memcpy(&out[h + 1], "SAMPLE.RAW\0\0", 12);
    SetU16LE(out, h + 14, static_cast<uint16_t>(out.size() / 16));
    SetU32LE(out, h + 16, s.frames);
    out[h + 28] = 64;
    out[h + 31] = static_cast<uint8_t>((s.stereo ? 2 : 0) | (s.sixteenBit ? 4 : 0));
    SetU32LE(out, h + 32, s.rate);
    std::memcpy(&out[h + 76], "SCRS", 4);
    Bytes pcm = SamplePcm(SampleBytes(s), static_cast<uint32_t>(sample + 11));
    out.insert(out.end(), pcm.begin(), pcm.end());
    ++sample;
  }
  return out;
}

// XM with one empty pattern, one instrument without samples and one holding
// all the samples.
inline Bytes MakeXm(const std::vector<TrackerSample>& samples) {
  Bytes out;
  PutText(out, "Extended Module: ", 17);
  PutText(out, "fixture xm", 20);
  out.push_back(0x1A);
  PutText(out, "FastTracker v2.00", 20);
  PutU16LE(out, 0x0104);
  PutU32(out, 276);
  PutU16LE(out, 1);  // song length
  PutU16LE(out, 0);
  PutU16LE(out, 4);  // channels
  PutU16LE(out, 1);  // patterns
  PutU16LE(out, 2);  // instruments
  PutU16LE(out, 1);
  PutU16LE(out, 6);
  PutU16LE(out, 125);
  PadTo(out, 336);
  PutU32(out, 9);
  out.push_back(0);
  PutU16LE(out, 64);
  PutU16LE(out, 4);
  PutU32(out, 0x80808080u);
  // An instrument without samples: its header is 29 bytes.
  PutU32(out, 29);
  PutText(out, "no samples", 22);
  out.push_back(0);
  PutU16LE(out, 0);
  size_t start = out.size();
  PutU32(out, 263);
  PutText(out, "instrument", 22);
  out.push_back(0);
  PutU16LE(out, static_cast<uint16_t>(samples.size()));
  PutU32(out, 40);
  PadTo(out, start + 263);
  for (size_t i = 0; i < samples.size(); ++i) {
    const TrackerSample& s = samples[i];
    PutU32(out, SampleBytes(s));
    PutU32(out, 0);
    PutU32(out, 0);
    out.push_back(64);
    out.push_back(static_cast<uint8_t>(i * 16));                   // finetune
    out.push_back(static_cast<uint8_t>((s.sixteenBit ? 0x10 : 0) | (s.stereo ? 0x20 : 0)));
    out.push_back(128);
    out.push_back(static_cast<uint8_t>(static_cast<int8_t>(i) - 1));  // relative note
    out.push_back(0);
    PutText(out, "xm sample " + std::to_string(i), 22);
  }
  for (size_t i = 0; i < samples.size(); ++i) {
    Bytes pcm = SamplePcm(SampleBytes(samples[i]), static_cast<uint32_t>(i + 21));
    out.insert(out.end(), pcm.begin(), pcm.end());
  }
  return out;
}

// IT with no instruments and one sample header per sample.
inline Bytes MakeIt(const std::vector<TrackerSample>& samples) {
  const uint16_t orders = 2;
  const uint16_t count = static_cast<uint16_t>(samples.size());
  Bytes out;
  PutText(out, "IMPM", 4);
  PutText(out, "fixture it", 26);
  PutU16LE(out, 0x1004);
  PutU16LE(out, orders);
  PutU16LE(out, 0);  // instruments
  PutU16LE(out, count);
  PutU16LE(out, 0);  // patterns
  PutU16LE(out, 0x0214);
  PutU16LE(out, 0x0200);
  PutU16LE(out, 9);
  PadTo(out, 192);
  out.push_back(0xFF);
  out.push_back(0xFF);
  size_t table = out.size();
  for (uint16_t i = 0; i < count; ++i) PutU32(out, 0);
  std::vector<size_t> headers;
  for (uint16_t i = 0; i < count; ++i) {
    headers.push_back(out.size());
    SetU32LE(out, table + 4 * i, static_cast<uint32_t>(out.size()));
    out.resize(out.size() + 80, 0);
  }
  for (uint16_t i = 0; i < count; ++i) {
    const TrackerSample& s = samples[i];
    size_t h = headers[i];
    std::memcpy(&out[h], "IMPS", 4);
    std::memcpy(&out[h + 4], "SAMPLE.WAV\0\0", 12);
    out[h + 17] = 64;
    out[h + 18] = static_cast<uint8_t>(1 | (s.sixteenBit ? 2 : 0) | (s.stereo ? 4 : 0) | (s.compressed ? 8 : 0));
    out[h + 19] = 64;
    SetU32LE(out, h + 48, s.frames);
    SetU32LE(out, h + 60, s.rate);
    SetU32LE(out, h + 72, static_cast<uint32_t>(out.size()));
    uint32_t bytes = s.compressed ? s.frames / 2 + 2 : SampleBytes(s);
    Bytes pcm = SamplePcm(bytes, i + 31u);
    out.insert(out.end(), pcm.begin(), pcm.end());
  }
  return out;
}

struct TuneRecord {
  uint32_t packIndex = 0;
  uint32_t sourceLength = 0;
  uint32_t position = 0;
  uint8_t transform = 0;
  uint32_t parameter = 0;
  uint8_t volume = 100;
};

struct TuneFixture {
  uint8_t major = 1;
  uint8_t minor = 20;
  std::string packName;
  std::string extension = ".MOD";
  Bytes image;  // the module with a "ZAB_" marker in place of each sample
  std::vector<TuneRecord> records;
  std::vector<uint32_t> extras;
  int32_t sizeDelta = 0;
};

// A tune file of any version's layout.
inline Bytes MakeTune(const TuneFixture& t) {
  auto has = [&](uint8_t from) { return t.major == 1 && t.minor >= from; };
  Bytes out = {'Z', 'A', 'B', '1', t.major, t.minor};
  PutText(out, t.packName, 26);
  if (has(11)) PutText(out, t.extension, 5);
  Bytes packed;
  uint32_t packedLength = 0;
  zab::LzoCompress(t.image.data(), static_cast<uint32_t>(t.image.size()), zab::LzoLevel::Fast, &packed, &packedLength);
  PutU32(out, static_cast<uint32_t>(t.image.size()));
  PutU32(out, packedLength);
  out.insert(out.end(), packed.begin(), packed.end());
  PutU32(out, static_cast<uint32_t>(t.records.size()));
  if (has(19)) {
    PutU32(out, static_cast<uint32_t>(t.extras.size()));
    for (uint32_t e : t.extras) PutU32(out, e);
  }
  PutU32(out, static_cast<uint32_t>(t.sizeDelta));
  for (const TuneRecord& r : t.records) {
    PutU32(out, r.packIndex);
    PutU32(out, r.sourceLength);
    if (has(12)) PutU32(out, r.position);
    if (has(15)) {
      out.push_back(r.transform);
      PutU32(out, r.parameter);
      out.push_back(r.volume);
    }
  }
  out.push_back(0);
  out.push_back(0);
  return out;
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
  f.module = MakeMod(sampleBytes);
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
  t.extension = zab::extensionTable[type].extension;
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

inline bool WriteFile(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A fresh directory, removed with everything in it when the object goes.
// Prefers memory-backed /dev/shm, where the fuzzers write a file per run.
class TempDir {
 public:
  TempDir() {
    std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/zabfuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  // The names of the files in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

}  // namespace zabfuzz
