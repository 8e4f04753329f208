// SamplePack::LoadStream on a fuzzed pack and a fuzzed wanted list.
// Input: the pack's bytes, then the wanted list (one byte per index), then a
// byte whose low 7 bits count the list (bit 7 adds the indices 16661 and
// 0xFFFFFFFF), then the password sum as a signed byte.
// The custom mutator works on two levels: on the raw bytes, with page
// checksums repaired both in plain and in key-scrambled Ogg pages; and inside
// the pack, where it expands and descrambles one entry's stream, mutates it,
// repairs its pages and writes the pack back compressed and scrambled as it
// was, so the Vorbis decoder sees mutated streams from every kind of pack.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "ogg_pages.h"
#include "pack/sample_pack.h"
#include "pack_model.h"
#include "stats.h"
#include "stream/byte_stream.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Input {
  std::span<const uint8_t> pack;
  std::vector<uint32_t> wanted;
  std::span<const uint8_t> trailer;  // the list, its count and the key byte
  int8_t passwordSum = 0;
};

bool Split(const uint8_t* data, size_t size, Input& in) {
  if (size < 2) return false;
  in.passwordSum = static_cast<int8_t>(data[size - 1]);
  uint8_t control = data[size - 2];
  size_t listed = control & 0x7F;
  if (listed > size - 2) listed = size - 2;
  size_t packSize = size - 2 - listed;
  in.pack = std::span<const uint8_t>(data, packSize);
  in.trailer = std::span<const uint8_t>(data + packSize, size - packSize);
  for (size_t i = 0; i < listed; ++i) in.wanted.push_back(data[packSize + i]);
  if (control & 0x80) {
    in.wanted.push_back(16661);
    in.wanted.push_back(0xFFFFFFFFu);
  }
  return true;
}

bool IsWanted(const std::vector<uint32_t>& wanted, uint32_t index) {
  for (uint32_t w : wanted)
    if (w == index) return true;
  return false;
}

// Page checksums of pages stored as they are and of pages scrambled by `key`.
void RepairRaw(uint8_t* data, size_t size, int32_t key) {
  zabfuzz::RepairOggPages(data, size);
  if (key == 0) return;
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(data[i] - key);
  zabfuzz::RepairOggPages(data, size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(data[i] + key);
}

// Mutates one entry inside the pack; 0 when the bytes do not parse as a pack.
size_t MutateInside(uint8_t* data, size_t size, size_t maxSize, std::minstd_rand& rng) {
  Input in;
  if (!Split(data, size, in)) return 0;
  int32_t key = zab::SamplePack::KeyFromSum(in.passwordSum);
  auto model = zabfuzz::ParsePack(in.pack, key, static_cast<uint32_t>(maxSize));
  if (!model || model->entries.empty()) return 0;
  zabfuzz::PackModelEntry& e = model->entries[rng() % model->entries.size()];
  switch (rng() % 8) {
    case 0: e.kind = static_cast<uint8_t>(rng()); break;
    case 1: e.pcmLength = static_cast<uint32_t>(e.stream.size() + (rng() % 4096)); break;
    case 2: e.bits = static_cast<uint8_t>(rng() % 3 ? (rng() % 2 ? 8 : 16) : rng()); break;
    case 3: e.channels = static_cast<uint8_t>(rng() % 3); break;
    case 4: model->compressed ^= 1; break;
    case 5: model->scrambled ^= 1; break;
    default: {
      if (e.stream.empty()) e.stream.push_back(0);
      size_t current = e.stream.size();
      size_t room = std::max(current, std::min<size_t>(maxSize, current * 2 + 64));
      e.stream.resize(room);
      e.stream.resize(LLVMFuzzerMutate(e.stream.data(), current, room));
      zabfuzz::RepairOggPages(e.stream.data(), e.stream.size());
    }
  }
  std::vector<uint8_t> out = zabfuzz::SerializePack(*model, key);
  if (out.size() + in.trailer.size() > maxSize) return 0;
  out.insert(out.end(), in.trailer.begin(), in.trailer.end());
  std::copy(out.begin(), out.end(), data);
  return out.size();
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned seed) {
  std::minstd_rand rng(seed);
  if (rng() % 2 == 0) {
    size_t n = MutateInside(data, size, maxSize, rng);
    if (n != 0) return n;
  }
  size_t n = LLVMFuzzerMutate(data, size, maxSize);
  Input in;
  if (Split(data, n, in)) RepairRaw(data, in.pack.size(), zab::SamplePack::KeyFromSum(in.passwordSum));
  return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in;
  if (!Split(data, size, in)) return 0;
  auto stream = zab::ByteStream::OpenMemoryReader(in.pack.data(), static_cast<uint32_t>(in.pack.size()));

  zab::SamplePack pack;
  pack.SetKey(in.passwordSum);
  // The stream may stand anywhere: the loader starts at the first byte.
  stream->SeekAbsolute(static_cast<uint32_t>(in.pack.size() / 2));
  int32_t status = pack.LoadStream(*stream, in.wanted);
  if (status != 0) {
    Check(status == 1 && !pack.loaded() && pack.count() == 0);
    return 0;
  }
  Check(pack.loaded());
  zabfuzz::Stats::Count("packs_loaded");
  for (uint32_t i = 0; i < pack.count(); ++i) {
    const zab::PackSample& e = pack.entry(i);
    if (!IsWanted(in.wanted, i)) Check(e.length() == 0);
    if (e.length() != 0) Check(e.storedSize == e.length());
    if (e.kind != 0 && e.length() != 0) zabfuzz::Stats::Count("vorbis_entries_decoded");
  }

  // Loading the same stream again gives the same entries.
  std::vector<zab::PackSample> first = pack.entries();
  Check(pack.Clear() == 0 && !pack.loaded());
  Check(pack.LoadStream(*stream, in.wanted) == 0);
  Check(pack.count() == first.size());
  for (uint32_t i = 0; i < pack.count(); ++i) {
    const zab::PackSample& a = first[i];
    const zab::PackSample& b = pack.entry(i);
    Check(a.data == b.data && a.signature == b.signature && a.bits == b.bits && a.channels == b.channels &&
          a.kind == b.kind && a.storedSize == b.storedSize && a.fileSize == b.fileSize && a.name == b.name &&
          a.rate == b.rate);
  }
  return 0;
}
