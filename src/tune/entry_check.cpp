#include "tune/entry_check.h"

#include <algorithm>
#include <vector>

#include "tune/entry_judge.h"
#include "tune/sample_match.h"

namespace zab {

namespace {

// Entries are checked this many bytes of PCM at a time, so a large pack is
// never all in memory at once.
constexpr uint64_t kCheckBatchBytes = uint64_t{4} << 20;

// The next batch of `wanted` from `first` on: one entry at least, more while
// the lengths they declare once loaded (`lengths`, one per wanted entry: a
// Vorbis entry's PCM, not its stream) stay within kCheckBatchBytes.
size_t BatchEnd(std::span<const uint64_t> lengths, size_t first) {
  uint64_t bytes = 0;
  size_t end = first;
  while (end < lengths.size()) {
    if (end > first && bytes + lengths[end] > kCheckBatchBytes) break;
    bytes += lengths[end];
    ++end;
  }
  return end;
}

// The batch, and the tails that Joined records of its heads rebuild them with.
std::vector<uint32_t> WithJoinedTails(std::span<const uint32_t> batch, std::span<const SampleReference> records) {
  std::vector<uint32_t> load(batch.begin(), batch.end());
  for (const SampleReference& r : records)
    if (r.transform == SampleTransform::Joined && std::binary_search(batch.begin(), batch.end(), r.packIndex))
      load.push_back(r.parameter);
  std::sort(load.begin(), load.end());
  load.erase(std::unique(load.begin(), load.end()), load.end());
  return load;
}

}  // namespace

EntryCheck CheckEntries(std::span<const uint8_t> packBytes, int32_t passwordSum, std::span<const uint32_t> indices,
                        std::span<const SampleReference> records, SamplePack::LoadKind load) {
  auto stream = ByteStream::OpenMemoryReader(packBytes.data(), static_cast<uint32_t>(packBytes.size()));
  if (stream == nullptr) return {EntryProblem::PackUnreadable, 0, 0};
  return CheckEntries(*stream, passwordSum, indices, records, load);
}

EntryCheck CheckEntries(ByteStream& stream, int32_t passwordSum, std::span<const uint32_t> indices,
                        std::span<const SampleReference> records, SamplePack::LoadKind load) {
  std::vector<uint32_t> wanted(indices.begin(), indices.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  SamplePack pack;
  pack.SetKey(passwordSum);
  // Each batch is read once: the data of the last one goes when the next comes.
  pack.SetKeptDataCeiling(0);
  // What the load the entries are checked for would refuse by the sizes the
  // pack declares is refused as a whole first; then a batch at a time is
  // loaded and checked, in index order.
  const std::vector<uint32_t> none;
  std::vector<uint64_t> lengths;
  if (SamplePack::FitsLoad(stream, wanted, load, &lengths) != 0 || pack.LoadStream(stream, none) != 0)
    return {EntryProblem::PackUnreadable, 0, 0};
  EntryCheck check{EntryProblem::None, 0, pack.count()};
  for (size_t first = 0; first < wanted.size();) {
    const size_t end = BatchEnd(lengths, first);
    const std::span<const uint32_t> batch(wanted.data() + first, end - first);
    if (pack.LoadStream(stream, WithJoinedTails(batch, records)) != 0) return {EntryProblem::PackUnreadable, 0, 0};
    for (uint32_t i : batch)
      if (i >= pack.count()) return {EntryProblem::Missing, i, pack.count()};
    // What the load saw wrong with the stored streams, the lowest entry first;
    // a Vorbis stream that starts as Ogg shifted shows a wrong key.
    EntryCheck fault{EntryProblem::None, 0, pack.count()};
    for (const EntryFaultRecord& r : pack.loadFaults()) {
      if (!std::binary_search(batch.begin(), batch.end(), r.index)) continue;
      if (r.fault.kind == EntryFaultKind::Shifted) return {EntryProblem::WrongKey, r.index, pack.count()};
      if (fault.problem == EntryProblem::None || r.index < fault.entry)
        fault = {r.fault.kind == EntryFaultKind::NoExpand ? EntryProblem::NoExpand : EntryProblem::NotVorbis,
                 r.index, pack.count()};
    }
    // A raw entry that does not match its signature proves nothing (it may
    // head a Joined sample of a tune not checked here); only a wrong key
    // shows, on the smallest entries of the batch.
    uint32_t shownBy = 0;
    if (SignatureShowsWrongKey(pack, batch, records, shownBy)) return {EntryProblem::WrongKey, shownBy, pack.count()};
    if (fault.problem != EntryProblem::None) return fault;
    first = end;
  }
  return check;
}

}  // namespace zab
