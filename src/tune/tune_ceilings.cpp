// The readers' ceilings applied by the writers.
#include "tune/tune_ceilings.h"

#include <algorithm>
#include <vector>

#include "pack/sample_pack.h"
#include "stream/byte_reader.h"
#include "tune/tune_header.h"

namespace zab {

CeilingExcess ModuleCeilingExcess(uint32_t entries, uint32_t newSamples, uint64_t moduleBytes,
                                  const ReaderCeilings& ceilings) {
  // Widened before adding: in 32 bits, 4294967295 entries plus 1 new sample would wrap to 0 and
  // pass. A sum equal to the ceiling still passes.
  if (uint64_t{entries} + newSamples > ceilings.entries)
    return {Ceiling::Entries, uint64_t{entries} + newSamples, ceilings.entries};
  if (moduleBytes > ceilings.rebuilt) return {Ceiling::RebuiltModule, moduleBytes, ceilings.rebuilt};
  return {};
}

CeilingExcess TuneCeilingExcess(const FormatTable& formats, const SamplePack& pack, std::span<const uint8_t> tune,
                                bool entriesGrow, const ReaderCeilings& ceilings) {
  // Judged before the tune is read, so an oversized pack is reported even with a tune that does
  // not parse.
  if (pack.count() > ceilings.entries) return {Ceiling::Entries, pack.count(), ceilings.entries};
  ByteReader reader(tune);
  TuneHeader header;
  TuneRecords tail;
  // The order matters, since each read starts where the last one stopped; the packed image is
  // stepped over, not expanded.
  if (ReadTuneHeader(reader, formats, header) != TuneFault::None || !reader.Skip(header.packedLength) ||
      ReadTuneRecords(reader, header, tail) != TuneFault::None)
    return {};
  std::vector<uint32_t> wanted;
  wanted.reserve(tail.records.size() + tail.extraEntries.size());
  for (const SampleReference& record : tail.records) wanted.push_back(record.packIndex);
  wanted.insert(wanted.end(), tail.extraEntries.begin(), tail.extraEntries.end());
  // An index outside the pack counts as 0 bytes, so entry() is never asked for it.
  auto length = [&](uint32_t index) -> uint64_t { return index < pack.count() ? pack.entry(index).length() : 0; };
  // The image and every named entry once per mention, as the loader counts them.
  uint64_t rebuilt = header.imageLength;
  for (uint32_t index : wanted) rebuilt += length(index);
  if (rebuilt > ceilings.rebuilt) return {Ceiling::RebuiltModule, rebuilt, ceilings.rebuilt};
  if (entriesGrow) {
    // Sorted first because std::unique drops only adjacent repeats. Mentions 3, 5, 3 with lengths
    // 100 and 40 add 240 to rebuilt but 140 to grown.
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    uint64_t grown = 0;
    for (uint32_t index : wanted) grown += length(index);
    if (grown > ceilings.grown) return {Ceiling::LoadGrowth, grown, ceilings.grown};
  }
  return {};
}

}  // namespace zab
