// SamplePack::LoadStream on a fuzzed pack and a fuzzed wanted list (RunPack;
// the input layout is PackInput's).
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

#include "harness.h"
#include "ogg_pages.h"
#include "support/pack_model.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

using zabfuzz::PackInput;

bool Split(const uint8_t* data, size_t size, PackInput& in) {
  return zabfuzz::SplitPackInput(std::span<const uint8_t>(data, size), in);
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
  PackInput in;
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
  PackInput in;
  if (Split(data, n, in)) RepairRaw(data, in.pack.size(), zab::SamplePack::KeyFromSum(in.passwordSum));
  return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zabfuzz::RunPack(std::span<const uint8_t>(data, size));
  return 0;
}
